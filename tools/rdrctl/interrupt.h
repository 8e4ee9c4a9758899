// rdrctl: SIGINT and SIGTERM during a long command (on Windows Ctrl+C,
// Ctrl+Break and the console's close).
//
// A signal never ends the tool in the middle of a frame: the handlers only
// note it. A long command checks for it between frames and stops with what
// it did and what it did not do; main then exits 130 (SIGINT) or 143
// (SIGTERM). A frame still on the line when the signal comes is given a short
// grace to finish; after that its transaction is cancelled, so the command
// stops within a second even on a slow or silent line.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "rdraccess/network.h"

namespace Tarnwick::RdrAccess::Tool {

// Installs the handlers of SIGINT and SIGTERM; on Windows a console control
// handler that takes Ctrl+C as SIGINT, Ctrl+Break as SIGBREAK and the
// console's close as SIGTERM (idempotent).
void InstallInterruptHandlers();
// The handlers' note of an interrupt; the first one is kept.
void NoteInterrupt(int signal) noexcept;
// The name of an interrupt ("SIGINT"; "no signal" for 0).
std::string InterruptName(int signal);
// Whether the handlers are installed; the line cancels a transaction on a
// signal only then.
bool InterruptHandlersInstalled() noexcept;
// Whether a signal came, which one (0 when none), its name ("SIGINT") and
// the exit status it gives (128 + the signal's number).
bool Interrupted() noexcept;
int InterruptSignal() noexcept;
std::string InterruptSignalName();
int InterruptExitStatus() noexcept;

// A long command stopped by a signal; the text says what was done and what
// was not.
class InterruptedStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws InterruptedStop ("users put: interrupted by SIGINT: <report>")
// when a signal came.
void StopIfInterrupted(const std::string& what, const std::string& report);

// Runs one step of a long command (one frame or a few). A step that fails
// after a signal came (its transaction cancelled, most often) stops the
// command the same way, with the step's failure added to the report.
void InterruptibleStep(const std::string& what, const std::function<std::string()>& report,
                       const std::function<void()>& step);

// Sleeps up to `ms`, in short steps, ending early on a signal.
void SleepUnlessInterrupted(uint32_t ms);

// While it lives, a signal that the command has not acted on once the grace
// for the frame on the line has passed cancels the transaction running on
// `network` (once per run: a frame sent after that, to recover a record, is
// left to finish).
class CancelOnInterrupt {
public:
    static constexpr uint32_t kGraceMs = 400;

    explicit CancelOnInterrupt(CKyrNetwork& network);
    ~CancelOnInterrupt();
    CancelOnInterrupt(const CancelOnInterrupt&) = delete;
    CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

private:
    CKyrNetwork& m_network;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace Tarnwick::RdrAccess::Tool
