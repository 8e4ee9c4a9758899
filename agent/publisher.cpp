// rdragent: publishing the outbox.
#include "publisher.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace Tarnwick::RdrAccess::Agent {

Publisher::Publisher(Store& store, std::string host, uint16_t port, std::string clientId)
    : m_store(store), m_host(std::move(host)), m_port(port), m_clientId(std::move(clientId)) {}

Publisher::~Publisher() { Stop(); }

bool Publisher::Start(std::string& error) {
    mosquitto_lib_init();
    m_mosq = mosquitto_new(m_clientId.c_str(), true, this);
    if (m_mosq == nullptr) {
        error = "mqtt: cannot make a client";
        return false;
    }
    mosquitto_connect_callback_set(m_mosq, &Publisher::OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, &Publisher::OnDisconnect);
    mosquitto_publish_callback_set(m_mosq, &Publisher::OnPublish);
    // At most 2 s between reconnects: the client's thread sleeps that long
    // before it sees a stop.
    mosquitto_reconnect_delay_set(m_mosq, 1, 2, false);
    (void)mosquitto_max_inflight_messages_set(m_mosq, 200);
    m_store.OnOutboxWritten([this] { Wake(); });
    m_thread = std::thread([this] { Run(); });
    return true;
}

void Publisher::Stop() {
    if (m_mosq == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true);
        m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    m_store.OnOutboxWritten(nullptr);
    if (m_loopStarted) {
        // The client's thread ends by itself once disconnected; cancelling
        // it could leave one of the client's mutexes locked.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
    }
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    mosquitto_lib_cleanup();
}

void Publisher::OnConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    if (rc != 0) return;
    std::lock_guard<std::mutex> lock(p->m_mutex);
    // Everything not acknowledged is sent again on the new connection.
    p->m_inFlight.clear();
    p->m_sentUpTo = 0;
    ++p->m_session;
    p->m_more = true;
    p->m_connected.store(true);
    p->m_wake.notify_all();
    Log(Level::Info, "mqtt: connected to " + p->m_host + ":" + std::to_string(p->m_port));
}

void Publisher::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    std::lock_guard<std::mutex> lock(p->m_mutex);
    if (p->m_connected.exchange(false) && !p->m_stop.load()) {
        Log(Level::Warn, "mqtt: connection to the broker lost (" + std::string(mosquitto_strerror(rc)) + ")");
    }
}

void Publisher::OnPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<Publisher*>(self);
    int64_t row = 0;
    {
        std::lock_guard<std::mutex> lock(p->m_mutex);
        const auto it = p->m_inFlight.find(mid);
        if (it == p->m_inFlight.end()) return;
        row = it->second;
        p->m_inFlight.erase(it);
        p->m_wake.notify_all();
    }
    p->m_store.OutboxDone(row);
    ++p->m_published;
}

void Publisher::Wake() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_more = true;
    m_wake.notify_all();
}

bool Publisher::Connect() {
    // The client's own thread reconnects after a connection is lost, but
    // waits for ever when the first connect fails: until one succeeds the
    // connects are made here, with a back-off, and the thread is started
    // after it.
    uint32_t delayMs = 1000;
    bool reported = false;
    while (!m_stop.load()) {
        const int rc = mosquitto_connect_async(m_mosq, m_host.c_str(), m_port, 30);
        if (rc == MOSQ_ERR_SUCCESS) {
            if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
                Log(Level::Error, "mqtt: cannot start the client's thread; nothing is published");
                return false;
            }
            m_loopStarted = true;
            return true;
        }
        if (!reported) {
            Log(Level::Warn, "mqtt: broker " + m_host + ":" + std::to_string(m_port) + " not reached: " +
                                 (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
                                 "; trying again");
            reported = true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return m_stop.load(); });
        delayMs = std::min<uint32_t>(delayMs * 2, 10000);
    }
    return false;
}

void Publisher::Run() {
    if (!Connect()) return;
    while (!m_stop.load()) {
        int64_t after = 0;
        uint64_t session = 0;
        {
            // Woken by new outbox rows, a new connection and acknowledgements
            // that open the window; the timeout only makes sure nothing
            // waits for ever.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::seconds(1), [&] {
                return m_stop.load() || (m_more && m_connected.load() && m_inFlight.size() < kWindow);
            });
            if (m_stop.load()) break;
            if (!m_connected.load() || m_inFlight.size() >= kWindow) continue;
            m_more = false;
            after = m_sentUpTo;
            session = m_session;
        }
        const auto rows = m_store.Outbox(after, kWindow);
        for (const auto& row : rows) {
            // The lock is held across the publish so that the message id is
            // in m_inFlight before its acknowledgement can be handled;
            // mosquitto_publish only queues the message for the client's
            // thread and never waits for the network.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_session != session || !m_connected.load()) break;
            if (m_inFlight.size() >= kWindow) {
                m_more = true;
                break;
            }
            int mid = 0;
            const int rc = mosquitto_publish(m_mosq, &mid, row.topic.c_str(), static_cast<int>(row.payload.size()),
                                             row.payload.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                // Tried again on the next wake (a reconnect sends it anyway).
                if (rc != m_lastError) {
                    Log(Level::Warn, std::string("mqtt: publish failed: ") + mosquitto_strerror(rc));
                }
                m_lastError = rc;
                break;
            }
            m_lastError = MOSQ_ERR_SUCCESS;
            m_inFlight[mid] = row.id;
            m_sentUpTo = row.id;
        }
        if (rows.size() == kWindow) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_more = true;
        }
    }
}

}  // namespace Tarnwick::RdrAccess::Agent
