// rdragent: the users of the HTTP API.
//
//   POST /api/users        {"id": ..., "template": ..., ..., "groups": ["staff"]}
//                          adds or replaces a hand user (the fields of one user
//                          of `rdrctl users export`; "extended": true for the
//                          extended fields) and makes it a member of the groups
//   DELETE /api/users/ID   removes the user from the table and every group
//
// The readers of the groups get the change from their line loops.
#pragma once

#include "http_server.h"
#include "users_table.h"

namespace Tarnwick::RdrAccess::Agent {

// `table` must outlive the server.
void AddUserRoutes(ApiRoutes& routes, UsersTable& table);

}  // namespace Tarnwick::RdrAccess::Agent
