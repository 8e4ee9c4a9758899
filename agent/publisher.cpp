// rdragent: publishing the outbox.
#include "publisher.h"

#include <mosquitto.h>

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
    mosquitto_reconnect_delay_set(m_mosq, 1, 10, true);
    (void)mosquitto_max_inflight_messages_set(m_mosq, 200);
    // A broker that is down now is reached by the reconnects of the loop.
    const int rc = mosquitto_connect_async(m_mosq, m_host.c_str(), m_port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log(Level::Warn, "mqtt: broker " + m_host + ":" + std::to_string(m_port) + " not reached: " +
                             mosquitto_strerror(rc));
    }
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
        error = "mqtt: cannot start the client's thread";
        return false;
    }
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
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, true);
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

void Publisher::Run() {
    while (!m_stop.load()) {
        int64_t after = 0;
        uint64_t session = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return m_stop.load() || (m_connected.load() && m_inFlight.size() < 100); });
            if (m_stop.load()) break;
            if (!m_connected.load() || m_inFlight.size() >= 100) continue;
            after = m_sentUpTo;
            session = m_session;
        }
        const auto rows = m_store.Outbox(after, 100);
        for (const auto& row : rows) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_session != session || !m_connected.load()) break;
            int mid = 0;
            const int rc = mosquitto_publish(m_mosq, &mid, row.topic.c_str(), static_cast<int>(row.payload.size()),
                                             row.payload.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) break;
            m_inFlight[mid] = row.id;
            m_sentUpTo = row.id;
        }
    }
}

}  // namespace Tarnwick::RdrAccess::Agent
