/*
 * Keeps results on standard output and errors on standard error, in the order they were made, and
 * turns UTF-16 product messages into one-line UTF-8.
 */
#include "imagetool/output.h"

#include <cstdio>
#include <iostream>

#include "unit_os_linux/host_utilities.h"

void PrintJson(const Json& document) {
    // Invalid UTF-8, possible in a path, becomes the replacement character; by default dump would
    // throw.
    std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    std::cout.flush();
}

void PrintError(const std::string& strText) {
    // Pushes out pending results first, so that the error follows them on a shared terminal.
    std::cout.flush();
    std::cerr << "plxce-image: " << strText << "\n";
}

bool ReportFailure(const std::string& strFile, const std::string& strText, bool fJson) {
    PrintError(strFile + ": " + strText);
    if (fJson) PrintJson(Json{{"image", strFile}, {"error", strText}});
    return false;
}

std::string ProductText(LPCWSTR pszText) {
    // No message gives an empty string.
    if (pszText == nullptr) return std::string();
    std::string str = host::Utf16ToUtf8(std::u16string(pszText));
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
    return str;
}
