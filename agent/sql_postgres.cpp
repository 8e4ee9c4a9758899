// rdragent: the SQL seam over PostgreSQL (libpqxx).
#include <pqxx/pqxx>

#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

constexpr pqxx::oid kByteaOid = 17;

// The password of the URL, if any: taken out of every message.
std::string PasswordOf(const std::string& url) {
    const auto scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto at = url.find('@', start);
    const auto colon = url.find(':', start);
    if (at == std::string::npos || colon == std::string::npos || colon > at) return {};
    return url.substr(colon + 1, at - colon - 1);
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "\\x";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class PostgresDb final : public SqlDb {
public:
    PostgresDb(std::string url, std::vector<std::pair<std::string, std::string>> settings)
        : m_url(std::move(url)), m_password(PasswordOf(m_url)), m_settings(std::move(settings)) {}
    ~PostgresDb() override {
        m_tx.reset();
        m_conn.reset();
    }

    SqlEngine Engine() const override { return SqlEngine::Postgres; }
    std::string Where() const override { return RedactUrl(m_url); }
    bool Disconnected() const override { return m_disconnected; }

    bool Connect(std::string& error) {
        if (m_conn) return true;
        try {
            auto conn = std::make_unique<pqxx::connection>(m_url);
            for (const auto& [name, value] : m_settings) {
                pqxx::nontransaction tx(*conn);
                tx.exec_params("SELECT set_config($1, $2, false)", name, value);
            }
            m_conn = std::move(conn);
            m_disconnected = false;
            return true;
        } catch (const std::exception& e) {
            error = Clean(e.what());
            m_disconnected = true;
            return false;
        }
    }

    bool Exec(const std::string& sql, const SqlParams& params, SqlRows* rows, std::string& error) override {
        std::vector<std::string> values(params.size());
        std::vector<const char*> pointers(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); ++i) {
            const SqlParam& p = params[i];
            switch (p.kind()) {
                case SqlParam::Kind::Null: continue;
                case SqlParam::Kind::Int: values[i] = std::to_string(p.Int()); break;
                case SqlParam::Kind::Real: values[i] = pqxx::to_string(p.Real()); break;
                case SqlParam::Kind::Text: values[i] = p.Bytes(); break;
                case SqlParam::Kind::Blob: values[i] = Hex(p.Bytes()); break;
            }
            pointers[i] = values[i].c_str();
        }
        return Run(error, [&](pqxx::transaction_base& tx) {
            const pqxx::result r = tx.exec_params(sql, pqxx::prepare::make_dynamic_params(pointers));
            if (!rows) return;
            rows->clear();
            for (const auto& row : r) {
                SqlRow out;
                for (pqxx::row::size_type c = 0; c < row.size(); ++c) {
                    const pqxx::field f = row[c];
                    if (f.is_null()) {
                        out.columns.emplace_back();
                    } else if (r.column_type(c) == kByteaOid) {
                        out.columns.emplace_back(pqxx::binarystring(f).str());
                    } else {
                        out.columns.emplace_back(std::string(f.c_str(), f.size()));
                    }
                }
                rows->push_back(std::move(out));
            }
        });
    }

    bool ExecScript(const std::string& sql, std::string& error) override {
        return Run(error, [&](pqxx::transaction_base& tx) { tx.exec(sql); });
    }

    bool Begin(std::string& error) override {
        if (m_tx) {
            error = "a transaction is open already";
            return false;
        }
        if (!Connect(error)) return false;
        try {
            m_tx = std::make_unique<pqxx::work>(*m_conn);
            return true;
        } catch (const std::exception& e) {
            return Failed(e, error);
        }
    }

    bool Commit(std::string& error) override {
        if (!m_tx) {
            error = "no transaction is open";
            return false;
        }
        try {
            m_tx->commit();
            m_tx.reset();
            return true;
        } catch (const std::exception& e) {
            m_tx.reset();
            return Failed(e, error);
        }
    }

    void Rollback() override {
        try {
            if (m_tx) m_tx->abort();
        } catch (const std::exception&) {
        }
        m_tx.reset();
    }

    bool NextId(const char* table, int64_t& id, std::string& error) override {
        SqlRows rows;
        if (!Exec("SELECT nextval(pg_get_serial_sequence($1, 'id'))", {SqlParam(table)}, &rows, error)) return false;
        id = rows.empty() ? 0 : rows[0].Int(0);
        return id > 0;
    }

private:
    template <typename F>
    bool Run(std::string& error, F&& f) {
        if (!Connect(error)) return false;
        try {
            if (m_tx) {
                f(*m_tx);
            } else {
                pqxx::nontransaction tx(*m_conn);
                f(tx);
            }
            return true;
        } catch (const std::exception& e) {
            return Failed(e, error);
        }
    }

    bool Failed(const std::exception& e, std::string& error) {
        error = Clean(e.what());
        if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
            dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr || (m_conn && !m_conn->is_open())) {
            // The next call connects again; a transaction open now is lost.
            m_tx.reset();
            m_conn.reset();
            m_disconnected = true;
        }
        return false;
    }

    // One line, and never the password.
    std::string Clean(std::string text) const {
        if (!m_password.empty()) {
            for (auto at = text.find(m_password); at != std::string::npos; at = text.find(m_password, at)) {
                text.replace(at, m_password.size(), "***");
            }
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (char& c : text) {
            if (c == '\n') c = ' ';
        }
        return text;
    }

    const std::string m_url;
    const std::string m_password;
    const std::vector<std::pair<std::string, std::string>> m_settings;
    std::unique_ptr<pqxx::connection> m_conn;
    std::unique_ptr<pqxx::work> m_tx;
    bool m_disconnected = false;
};

}  // namespace

bool PostgresBuilt() { return true; }

std::unique_ptr<SqlDb> OpenPostgres(const std::string& url, std::string& error,
                                    const std::vector<std::pair<std::string, std::string>>& settings) {
    auto db = std::make_unique<PostgresDb>(url, settings);
    if (!db->Connect(error)) {
        error = RedactUrl(url) + ": " + error;
        return nullptr;
    }
    return db;
}

}  // namespace Tarnwick::RdrAccess::Agent
