// The JSON texts of the history route: the list of recorded modules and the answer to one
// question. Numbers follow the program's JSON rules (a value is the shortest text of its float,
// times are integers of milliseconds). Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "history/history.h"

namespace tervano::history {

// {"modules":[{"serial":4711,"name":"SIM Thermo-Hygro","channels":[{"nb":1,"name":"Temperature",
// "unit":"°C","fmt":"%0.2f"}],"first":1765872000000,"last":1765958399000}]}
std::string ModulesJSON(const std::vector<ModuleInfo>& modules);

// {"serial":S,"channel":N,"from":T1,"to":T2,"kind":"readings","points":[[t,v],...]} with null for
// NaN, or {...,"kind":"buckets","width":W,"points":[[t,min,max,mean,count],...]} with
// [t,null,null,null,0] for a bucket without a valid value. W is the exact width, a fraction where
// the range does not divide evenly.
std::string AnswerJSON(const Question& q, const Answer& a);

}  // namespace tervano::history
