// Uses rdrctl's users file format through the JSON forms of the packages:
//   json_host write FILE          writes three basic users as a users export
//   json_host compare FILE WROTE  checks that FILE (rdrctl's export of a
//                                 reader the file WROTE went to) holds the
//                                 same users, in any order
#include <rdraccess/json/json_hand.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

namespace {

UserDatabase Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return UserDatabaseFromJson(ParseJsonText(text.str()));
}

std::map<std::string, Json> ById(const UserDatabase& db) {
    std::map<std::string, Json> users;
    for (const auto& u : db.users) users[u.pID.GetID()] = UserToJson(u, db.extended);
    return users;
}

int Run(int argc, char** argv) {
    const std::string verb = argc > 2 ? argv[1] : "";
    if (verb == "write") {
        UserDatabase db;
        for (int n = 1; n <= 3; ++n) {
            KYR_EXT_USER_RECORD u;
            u.pID.SetID(std::to_string(7000 + n));
            const uint8_t bytes[KYR_TEMPLATE::KYR_LEN_TEMPLATE] = {static_cast<uint8_t>(n), 2, 3, 4, 5, 6, 7, 8, 0xff};
            u.pTemplateVector.Set(bytes);
            u.timeZone = static_cast<uint8_t>(n);
            db.users.push_back(u);
        }
        std::ofstream(argv[2]) << UserDatabaseToJson(db).dump(2) << '\n';
        return 0;
    }
    if (verb == "compare" && argc > 3) {
        const auto exported = ById(Read(argv[2]));
        const auto written = ById(Read(argv[3]));
        std::printf("%zu users exported, %zu written\n", exported.size(), written.size());
        return exported == written ? 0 : 1;
    }
    std::fprintf(stderr, "usage: json_host write FILE | compare FILE WROTE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "json_host: %s\n", e.what());
        return 1;
    }
}
