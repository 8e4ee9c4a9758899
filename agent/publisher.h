// rdragent: publishing the outbox to an MQTT broker at QoS 1. A row leaves
// the outbox when the broker has acknowledged it; after a broker outage or
// an agent restart the rows still there are sent again, so every punch is
// published at least once (subscribers drop repeats by `key`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "store.h"

struct mosquitto;

namespace Tarnwick::RdrAccess::Agent {

class Publisher {
public:
    Publisher(Store& store, std::string host, uint16_t port, std::string clientId);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    bool Start(std::string& error);
    void Stop();
    bool Connected() const { return m_connected.load(); }
    uint64_t Published() const { return m_published.load(); }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    void Run();
    // Connects until the broker is reached and starts the client's thread;
    // false when stopped first.
    bool Connect();
    // New outbox rows are there.
    void Wake();

    static constexpr size_t kWindow = 100;  // messages in flight at most

    Store& m_store;
    const std::string m_host;
    const uint16_t m_port;
    const std::string m_clientId;
    mosquitto* m_mosq = nullptr;
    bool m_loopStarted = false;  // written by the publishing thread before Stop joins it
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_published{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<int, int64_t> m_inFlight;  // message id -> outbox row
    int64_t m_sentUpTo = 0;             // rows up to this id are in flight on this connection
    uint64_t m_session = 0;             // counts connections
    bool m_more = true;                 // the outbox may hold rows not sent on this connection
    int m_lastError = 0;                // of the last publish, logged once
    std::thread m_thread;
};

}  // namespace Tarnwick::RdrAccess::Agent
