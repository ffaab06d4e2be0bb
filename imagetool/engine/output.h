// What plxce-image prints: one JSON document on standard output with
// --json, text otherwise; errors on standard error with the reason.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/ce.h"

using Json = nlohmann::ordered_json;

// Exit codes.
constexpr int EXIT_GOOD = 0;
constexpr int EXIT_FAILS = 1;  // the image or disk fails the check, or the operation could not be done
constexpr int EXIT_USAGE = 2;

// Prints the document (two-space indents, invalid UTF-8 replaced).
void PrintJson(const Json& document);
// "plxce-image: <text>" on standard error, through TerminalText.
void PrintError(const std::string& strText);
// A failure about one file: "plxce-image: FILE: TEXT" on standard error and,
// with fJson, the document {"image": FILE, "error": TEXT}. Returns false.
bool ReportFailure(const std::string& strFile, const std::string& strText, bool fJson);
// Text for a terminal: control characters (C0, DEL, C1, which a terminal
// takes as commands: an escape sequence in a file name would change the
// screen) written as \xHH and \u00HH, invalid UTF-8 bytes as \xHH.
// Everything else passes unchanged.
std::string TerminalText(const std::string& strUtf8);
// A message of the product (UTF-16, with its line ends) as one UTF-8 line
// without the trailing line ends.
std::string ProductText(LPCWSTR pszText);
// A size in binary units: "512 B" (pszByteUnit for sizes under 1 KiB),
// "1.5 MiB", up to TiB.
std::string SizeText(double dBytes, const char* pszByteUnit = "B");
