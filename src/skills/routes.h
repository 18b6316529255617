// The skills routes: /skills (GET, POST, PUT, DELETE), /skills/status (GET,
// POST) and /skills/match (POST).
#pragma once

#include "platform/http.h"

namespace tolvex::skills {

void RegisterRoutes(http::Router& router);

// The handlers, for callers that mount them themselves.
void HandleSkills(http::ResponseWriter& w, http::Request& r);              // /skills
void HandleSkillsStatusRouter(http::ResponseWriter& w, http::Request& r);  // /skills/status
void HandleSkillsStatus(http::ResponseWriter& w, http::Request& r);        // GET /skills/status
void HandleSkillsEnable(http::ResponseWriter& w, http::Request& r);        // POST /skills/status
void HandleSkillsMatch(http::ResponseWriter& w, http::Request& r);         // /skills/match

}  // namespace tolvex::skills
