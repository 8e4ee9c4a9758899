// Writes a users export in rdrctl's file format with an installed
// RdrAccess::json, reads the file back, and checks that every user comes back
// as written and that a damaged file is refused with the field it names.
#include <rdraccess/json/json_hand.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

namespace {

// The seed becomes the first template byte, so the two users made below differ in template (10 and
// 20) as well as in identifier, and users swapped or merged on the way through the file show up in
// the comparison.
KYR_EXT_USER_RECORD User(const char* id, uint8_t seed) {
    KYR_EXT_USER_RECORD u;
    u.pID.SetID(id);
    const uint8_t bytes[KYR_TEMPLATE::KYR_LEN_TEMPLATE] = {seed, 2, 3, 4, 5, 6, 7, 8, 9};
    u.pTemplateVector.Set(bytes);
    u.authorityLevel = KYR_AUTHORITY_ENROLLMENT;
    u.rejectThreshold = 120;
    u.timeZone = 3;
    u.pXUD.fkmask = KYR_F1 | KYR_F10;
    u.pXUD.pName.Set("Ada");
    return u;
}

int Fail(const char* what) {
    std::fprintf(stderr, "json consumer: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "users.json";
    UserDatabase db;
    db.extended = true;
    db.users = {User("1001", 10), User("2002", 20)};
    {
        // The enclosing block ends the stream's life: its destructor flushes the buffer and closes
        // the file before the same path is opened for reading.
        std::ofstream out(path);
        out << UserDatabaseToJson(db).dump(2) << '\n';
        if (!out) return Fail("cannot write the file");
    }

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const Json file = ParseJsonText(text.str());
    if (file["format"] != "rdrctl users") return Fail("the file is not a users export");
    const UserDatabase back = UserDatabaseFromJson(file);
    if (!back.extended || back.users.size() != db.users.size()) return Fail("users lost");
    for (size_t i = 0; i < db.users.size(); ++i) {
        // Users are compared by their JSON forms, so this proves only the fields that form
        // carries.
        if (UserToJson(back.users[i], true) != UserToJson(db.users[i], true)) return Fail("a user changed");
    }

    Json damaged = file;
    // Text stands where a number belongs, in the second user only; list positions count from 0,
    // hence users[1] in the expected field.
    damaged["users"][1]["timeZone"] = "late";
    try {
        UserDatabaseFromJson(damaged);
        // Only JsonFieldError is caught, so a refusal of another type ends the program with an
        // uncaught exception.
        return Fail("a damaged file was accepted");
    } catch (const JsonFieldError& e) {
        if (e.Field() != "users[1].timeZone") return Fail("the refusal names another field");
    }
    std::printf("users export read back: %zu users\n", back.users.size());
    return 0;
}
