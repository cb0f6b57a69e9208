// The handler of "/history/modules" and "/history": what was recorded, for the page's charts of the
// past. Like the device list it names the modules and their readings, so it is shared with pages
// from this computer only (Access-Control-Allow-Origin for loopback origins, Vary: Origin); every
// method is answered alike.
//
//   GET /history/modules  -> 200 application/json, ModulesJSON()
//   GET /history?serial=S&channel=N&from=T1&to=T2&buckets=B
//                         -> 200 application/json, AnswerJSON(); 400 and the reason in plain text
//                            for a parameter that is missing, given twice or out of range
// Without a history (no --record): 404 and "history needs --record DIR" for both.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "history/history.h"
#include "web/http/handler.h"

namespace tervano::history {

// The question of a query string (still URL-encoded), or the reason it is refused ("from must be
// before to"). Parameters other than the five are ignored.
std::variant<Question, std::string> parseQuestion(std::string_view rawQuery);

// `history` may be null: the program records nothing.
files::Handler RouteHandler(std::shared_ptr<History> history);

}  // namespace tervano::history
