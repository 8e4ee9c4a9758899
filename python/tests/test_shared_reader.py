"""One reader commanded from two Python threads: both are served in turn,
and a failure always names its error."""

import threading

import rdraccess


def test_two_threads_of_status_on_one_reader_all_succeed():
    # A slow line: each status takes a good part of the reader's lock
    # time-out, so a thread that took the reader back before the waiting one
    # would make that one fail.
    with rdraccess.Simulator(addresses=[1], line_rate=1200) as sim:
        with rdraccess.TcpLine("127.0.0.1", sim.serve_tcp(), timeout=2.0, retries=1) as ln:
            reader = ln.hand_reader(1)
            errors = []
            done = []

            def work():
                for _ in range(20):
                    try:
                        reader.status()
                        done.append(1)
                    except rdraccess.ReaderError as e:  # reported below
                        errors.append(e)

            threads = [threading.Thread(target=work) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            assert not any(t.is_alive() for t in threads)
            assert [e.name for e in errors if e.name == "KYR_ERROR_NONE"] == []
            assert errors == []
            assert len(done) == 40
