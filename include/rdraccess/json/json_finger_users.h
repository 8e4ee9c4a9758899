// JSON forms of the finger reader's setup and users, in the files rdrctl
// reads and writes (the rules of reading and writing are in json_common.h). Templates travel as base64 text
// of their 800 bytes.
#pragma once

#include <string>
#include <vector>

#include "rdraccess/json/json_common.h"
#include "rdraccess/finger_setup.h"
#include "rdraccess/finger_user.h"

namespace Tarnwick::RdrAccess::Tool {

// The setup; the passwords as kMaskedSecret unless showSecrets.
Json MLSetupToJson(const KYR_ML_SETUP& s, bool showSecrets);
// Overlays a JSON setup onto `s` (a password given as kMaskedSecret or null
// keeps the one in `s`); every field is checked, with the library's field
// checks where it has them. Throws JsonFieldError.
void MLSetupFromJson(const Json& j, KYR_ML_SETUP& s);

// One user; the templates only when `withTemplates`.
Json MLUserToJson(const KYR_ML_USER& u, bool withTemplates);
// Reads a user; fields left out keep the record's values. The identifier
// must pass the finger reader's identifier check. Throws JsonFieldError.
void MLUserFromJson(const Json& j, KYR_ML_USER& u, const std::string& path);

// A whole database file: {"family": "merlin", "users": [...]}.
Json MLUsersToJson(const std::vector<KYR_ML_USER>& users, bool withTemplates);

// A user read from a file, and whether the file gave its templates (a user
// without them is put as a header only, keeping the reader's templates).
struct MLUserEntry {
    KYR_ML_USER user;
    bool withTemplates = false;
};
// Reads and checks every user of a file (a database file, a list of users or
// one user) before the caller sends any; an identifier given twice is refused.
std::vector<MLUserEntry> MLUsersFromJson(const Json& j);

// Base64 (RFC 4648, with padding) of bytes, and back; Base64Decode throws
// JsonFieldError for `field` on any character, length or padding error.
std::string Base64Encode(const uint8_t* data, size_t n);
std::vector<uint8_t> Base64Decode(const std::string& text, const std::string& field);

}  // namespace Tarnwick::RdrAccess::Tool
