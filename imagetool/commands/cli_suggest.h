// Better words for a command line that CLI11 refused: an unknown subcommand
// or option named, with the nearest one that exists.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

// The candidate nearest to strWord by edit distance (or the one it is a
// prefix of), when near enough to be a slip; "" otherwise.
std::string NearestWord(const std::string& strWord, const std::vector<std::string>& candidates);

// One line on what is wrong with argv for app (a parsed-and-refused
// command line): "plxce-image: unknown subcommand "inf"; did you mean
// "info"? ...". "" when it finds nothing better to say than CLI11.
std::string DiagnoseCommandLine(const CLI::App& app, int argc, const char* const* argv);
