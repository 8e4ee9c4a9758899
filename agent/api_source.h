// rdragent: what the HTTP API reads from the store. Pages are cut by row
// id, through the primary key: a page costs the same at any position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace Tarnwick::RdrAccess::Agent {

struct PageQuery {
    // Oldest first: the rows with an id above `since`. Newest first: the
    // rows with an id below `before`.
    bool newestFirst = false;
    int64_t since = 0;
    int64_t before = 0;
    size_t limit = 100;
};

class ApiSource {
public:
    virtual ~ApiSource() = default;
    // Every reader of the store, by line and address; false with `error`
    // when the store cannot be read.
    virtual bool Readers(nlohmann::json& rows, std::string& error) = 0;
    // One page of punches or events, each row with its "id".
    virtual bool Punches(const PageQuery& q, nlohmann::json& rows, std::string& error) = 0;
    virtual bool Events(const PageQuery& q, nlohmann::json& rows, std::string& error) = 0;
};

}  // namespace Tarnwick::RdrAccess::Agent
