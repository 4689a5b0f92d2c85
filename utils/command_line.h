// The command line of vimo_manager: the usage text, the parameter listing
// and the table of sub-commands.
#ifndef VIMO_UTILS_COMMAND_LINE_H
#define VIMO_UTILS_COMMAND_LINE_H

#include <map>
#include <string>

namespace vimo4 {

// Writes the usage text to standard output; prog_name is argv[0].
void print_help(const char* prog_name);

// Writes one line per entry, in key order, to standard output: a tab, the key
// padded with blanks to 42 characters, the value and a newline, flushed.
void print_params(std::map<std::string, std::string> params);

// Runs the sub-command named by argv[1] with its arguments argv[2..] and
// returns the exit status: 0 for a sub-command that succeeded or printed the
// usage text, 1 for one that failed (after one error line on standard error).
int run_command(int argc, char** argv);

}  // namespace vimo4

#endif
