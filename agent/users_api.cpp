// rdragent: the users of the HTTP API.
#include "users_api.h"

#include <httplib.h>

#include <set>

#include "config.h"
#include "log.h"
#include "rdraccess/errors.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// Reads a user of a request body; false with the refusal made.
bool UserOfBody(const std::string& body, TableUser& user, std::vector<std::string>& groups, httplib::Response& res) {
    // The first check that fails writes the response and ends the reading. `user` and `groups` may
    // be partly filled by then, so the caller must use them only on true.
    Tool::Json j;
    try {
        j = Tool::ParseJsonText(body);
    } catch (const Tool::JsonFieldError& e) {
        ApiBadRequest(res, "(body)", e.Reason());
        return false;
    }
    if (!j.is_object()) {
        ApiBadRequest(res, "(body)", "must be a JSON object");
        return false;
    }
    if (j.contains("extended")) {
        if (!j["extended"].is_boolean()) {
            ApiBadRequest(res, "extended", "must be true or false");
            return false;
        }
        user.extended = j["extended"].get<bool>();
        // "extended" and, further down, "groups" belong to the request and not to the user's
        // record. They are taken out so that UserFromJson gets only the record's fields.
        j.erase("extended");
    }
    if (!j.contains("groups") || !j["groups"].is_array() || j["groups"].empty()) {
        ApiBadRequest(res, "groups", "must be a list of one or more group names");
        return false;
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < j["groups"].size(); ++i) {
        const auto& g = j["groups"][i];
        // Names the entry by its index from 0, so the second group is reported as "groups[1]".
        const std::string field = "groups[" + std::to_string(i) + "]";
        if (!g.is_string() || !IsGoodName(g.get<std::string>())) {
            ApiBadRequest(res, field, "must be a group name of 1 to 64 letters, digits, '-', '_' or '.'");
            return false;
        }
        // insert reports false in `second` for a name already in the set: ["staff", "staff"] is
        // refused at groups[1].
        if (!seen.insert(g.get<std::string>()).second) {
            ApiBadRequest(res, field, "is given twice");
            return false;
        }
        groups.push_back(g.get<std::string>());
    }
    j.erase("groups");
    // An explicit null counts as missing.
    if (!j.contains("template") || j["template"].is_null()) {
        ApiBadRequest(res, "template", "is required");
        return false;
    }
    // `extended` must be settled before this, as both calls depend on it. A JsonFieldError from
    // either becomes a refusal that names the field at fault.
    try {
        Tool::UserFromJson(j, user.record, user.extended, "");
        user.record = ReaderForm(user.record, user.extended, "(body)");
    } catch (const Tool::JsonFieldError& e) {
        ApiBadRequest(res, e.Field(), e.Reason());
        return false;
    }
    return true;
}

}  // namespace

void AddUserRoutes(ApiRoutes& routes, UsersTable& table) {
    routes.Post("/api/users", [&table](const httplib::Request& req, httplib::Response& res) {
        TableUser user;
        std::vector<std::string> groups;
        // The refusal is already in `res`, so there is nothing left to do but return.
        if (!UserOfBody(req.body, user, groups, res)) return;
        std::string error;
        // The database's message goes to the log only; the client gets a fixed text with the 503.
        if (!table.PutUser(user, groups, error)) {
            Log(Level::Error, "api: users table: " + error);
            ApiError(res, 503, "the users table cannot be written");
            return;
        }
        // The id is read back from the parsed record, so the client sees it as the record holds
        // it. The answer is 201 for a replaced user too.
        ApiJson(res, nlohmann::json{{"id", user.record.pID.GetID()}, {"groups", groups}}.dump(), 201);
    });
    routes.Delete("/api/users/([^/]+)", [&table](const httplib::Request& req, httplib::Response& res) {
        // A hand user's identifier (digits, kept as ten) or a finger user's
        // (digits and letters): both kinds of the identifier are removed.
        const std::string given = req.matches[1];
        KYR_ID hand;
        const bool handId = hand.SetID(given);
        KYR_ML_ID finger;
        // The length is checked first, and the && keeps a longer text from reaching SetID at all.
        bool fingerId = given.size() <= static_cast<size_t>(KYR_ML_ID::KYR_ML_LEN_ID_MAX) && finger.SetID(given);
        try {
            // VerifyMLID refuses by throwing. The catch turns that into "not a finger identifier",
            // so the request can still go on as a hand user's.
            if (fingerId) VerifyMLID(finger.pStr);
        } catch (const CKyrDataErrorException&) {
            fingerId = false;
        }
        if (!handId && !fingerId) {
            ApiBadRequest(res, "id", "must be a user identifier: 1 to 10 digits, or 1 to 25 digits and letters");
            return;
        }
        bool found = false;
        std::string error;
        // An identifier of digits can pass as both kinds, and then both are tried. An empty id
        // marks a kind it did not pass for, and the loop skips it.
        for (const auto& [kind, id] : {std::pair<std::string, std::string>{"hand", handId ? hand.GetID() : ""},
                                       std::pair<std::string, std::string>{"finger", fingerId ? finger.GetID() : ""}}) {
            // Fresh for each kind and then merged into `found`, so a finger user that isn't there
            // does not hide a hand user that was deleted. The 404 below needs both to be missing.
            bool one = false;
            if (id.empty()) continue;
            if (!table.DeleteUser(kind, id, one, error)) {
                Log(Level::Error, "api: users table: " + error);
                ApiError(res, 503, "the users table cannot be written");
                return;
            }
            found = found || one;
        }
        if (!found) {
            ApiError(res, 404, "no user " + given, "id");
            return;
        }
        ApiJson(res, nlohmann::json{{"id", given}, {"deleted", true}}.dump());
    });
}

}  // namespace Tarnwick::RdrAccess::Agent
