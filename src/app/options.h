// The process-wide settings and the command-line parser that fills them: long options with two
// dashes, one-letter shorthands that may be grouped (-vv), values after '=' or, for text options,
// in the next argument; a lone "--" ends the options and other arguments are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervano::app {

// Written once by the main flow before any other thread starts; read-only afterwards, so no lock.
struct Settings {
  std::string programName;  // argv[0] without its directory
  std::int64_t verbosity = 0;
  bool version = false;
  bool mqtt = false;
  std::string broker = "tcp://localhost:1883";
  std::string siteplex;  // address of the data-collection server; empty: not connected
  bool dev = false;
  bool noBrowser = false;
  std::string simulate;  // a number of demo devices or a scenario file; empty: real devices only
  std::string record;    // the folder that keeps every reading in CSV files; empty: nothing recorded

  std::string brokerCa;       // PEM file of the authorities to trust for a TLS broker; empty: the system's
  std::string mqttDiscovery;  // the home-automation discovery prefix; empty: no discovery
  std::string metrics;        // HOST:PORT of the metrics listener; empty: no metrics

  std::vector<std::string> alarms;  // the --alarm rules in the order given, each checked
  std::string onAlarm;              // the command run on every alarm; empty: none
};

extern Settings settings;

// One row of the option table. Exactly one of count/flag/text/list names the setting it fills,
// which also gives its kind: a count (-v adds one, =N sets it), a switch (on by its name alone, or
// =true/=false), a text option (needs a value), or a repeatable text option (needs a value; each
// use adds one to the list).
struct Option {
  std::string_view name;  // the long name, written with two dashes
  char shorthand = 0;     // the one-letter form, 0 when there is none
  std::string_view help;  // a `word` in back quotes becomes the value's name in the usage text
  bool hidden = false;    // accepted, but left out of the usage text
  std::int64_t Settings::*count = nullptr;
  bool Settings::*flag = nullptr;
  std::string Settings::*text = nullptr;
  std::vector<std::string> Settings::*list = nullptr;
  // For a text or repeatable option: what is wrong with a value, or nullopt; a refused value
  // refuses the command line.
  std::optional<std::string> (*check)(std::string_view value) = nullptr;
  // For a text option that may stand alone: the value it takes without "=VALUE". Such an option
  // never takes the next argument, refuses an empty value and shows no value name in the usage.
  std::string_view bareValue = {};
};

// Every option the program accepts.
std::span<const Option> optionTable();

// argv[0] with everything up to and including its last '/' removed; empty for a null argv[0].
std::string programNameFrom(const char* argv0);

// Why a command line was refused. A help request is a refusal whose message is "help requested".
struct ParseFailure {
  bool helpRequested = false;
  std::string message;
};

// Reads the arguments after argv[0] into `s`, stopping at the first refusal, which it returns.
// On success returns nothing; `s` then holds every value given (the others keep their defaults).
std::optional<ParseFailure> parseOptions(std::span<const std::string_view> args, Settings& s);

// "Usage of <programName>:" and one aligned line per option that is not hidden, sorted by name.
std::string usageText(std::string_view programName);

// Checks the value of --siteplex before anything connects: HOST:PORT, where HOST is a name or an
// IPv4 address, or an IPv6 address in brackets, and PORT a number from 1 to 65535. An empty value
// (no server) passes. A refusal names the value and what is wrong with it.
Error checkSiteplexAddress(std::string_view address);
// The same check for the value of --metrics, whose refusals name that option.
Error checkMetricsAddress(std::string_view address);

// programName plus parseOptions for a whole argv. On a refusal it writes the message and the usage
// text to standard error and the message to standard output (a help request: the usage text, then
// "help requested" on standard output) and ends the process with status 2.
Settings parseCommandLine(int argc, char** argv);

}  // namespace tervano::app
