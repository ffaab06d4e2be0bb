/*
 * Turns a command line into one line of advice, or an empty string when it finds nothing to name.
 * The words are checked from left to right: first that there is a subcommand, then that the app
 * has it, then that the subcommand has the options after it, and the first mismatch ends the
 * search. The known names are read from the CLI::App itself, and a mistyped subcommand or option
 * gets its suggestion from the same nearest-word search.
 */
#include "imagetool/commands/cli_suggest.h"

#include <algorithm>

namespace {

// Edits between two words (insert, delete, replace a letter, or swap two
// neighbours: the slips of a typist).
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] holds the edits that turn the first i letters of a into the first j of b, so row 0
    // and column 0 are plain insertions or deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap counts as one edit: for "chekc" and "check" the last cell takes d[3][3] + 1 =
            // 1, where two replacements would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter that accepts everything is needed: without one, CLI11 returns just the
    // subcommands already parsed.
    for (const CLI::App* pSub : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(pSub->get_name());
    }
    return names;
}

// "--name" and "-n" for every option of the subcommand (and --help).
std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* pOption : app.get_options()) {
        // CLI11 keeps names without their dashes; they are put back so that names compare directly
        // with the words of argv.
        for (const std::string& str : pOption->get_lnames()) names.push_back("--" + str);
        for (const std::string& str : pOption->get_snames()) names.push_back("-" + str);
    }
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& str) {
    return std::find(names.begin(), names.end(), str) != names.end();
}

std::string Quoted(const std::string& str) { return "\"" + str + "\""; }

std::string Suggestion(const std::string& strWord, const std::vector<std::string>& candidates) {
    const std::string strNearest = NearestWord(strWord, candidates);
    return strNearest.empty() ? std::string() : "; did you mean " + Quoted(strNearest) + "?";
}

// An option of the subcommand's part of the command line that it does not
// have, with the nearest one it has.
std::string DiagnoseOptions(const CLI::App& sub, int nFirst, int argc, const char* const* argv) {
    const std::vector<std::string> names = OptionNames(sub);
    for (int i = nFirst; i < argc; ++i) {
        const std::string strArg = argv[i];
        // What follows a bare "--" is positional, even if it starts with a dash.
        if (strArg == "--") break;
        if (strArg.size() < 2 || strArg[0] != '-') continue;
        // "--spt=63" is looked up as "--spt"; without a "=", find gives npos and substr keeps the
        // whole word.
        const std::string strName = strArg.substr(0, strArg.find('='));
        // "-rq": single-letter flags given together.
        if (strName[1] != '-' && strName.size() > 2) continue;
        if (Contains(names, strName)) continue;
        return "plxce-image " + sub.get_name() + ": unknown option " + Quoted(strName) + Suggestion(strName, names) +
               " (plxce-image " + sub.get_name() + " --help lists the options)";
    }
    return std::string();
}

}  // namespace

std::string NearestWord(const std::string& strWord, const std::vector<std::string>& candidates) {
    std::string strBest;
    size_t nBest = SIZE_MAX;
    for (const std::string& str : candidates) {
        size_t n = EditDistance(strWord, str);
        // Without this, "ver" would be 3 edits from "verify" and be rejected below.
        if (strWord.size() >= 2 && str.compare(0, strWord.size(), strWord) == 0) n = 1;  // a prefix
        if (n < nBest) {
            nBest = n;
            strBest = str;
        }
    }
    // A slip of one letter in four; a short word only as a prefix.
    const size_t nAllowed = strWord.size() >= 4 ? std::max<size_t>(1, strWord.size() / 4) : 1;
    if (strWord.size() < 4 && !(nBest == 1 && strBest.compare(0, strWord.size(), strWord) == 0)) return std::string();
    // Words of 4 to 7 letters may be 1 edit off, of 8 to 11 letters 2. With no candidates nBest
    // stays SIZE_MAX and the result is empty.
    return nBest <= nAllowed ? strBest : std::string();
}

std::string DiagnoseCommandLine(const CLI::App& app, int argc, const char* const* argv) {
    const std::vector<std::string> subcommands = SubcommandNames(app);
    std::string strList;
    for (const std::string& str : subcommands) strList += (strList.empty() ? "" : ", ") + str;
    int i = 1;
    if (i >= argc) return "plxce-image: a subcommand is required: " + strList + " (plxce-image --help)";
    const std::string strFirst = argv[i];
    if (!strFirst.empty() && strFirst[0] == '-') {
        return "plxce-image: " + Quoted(strFirst) + " comes before a subcommand (" + strList +
               "); options follow the subcommand (plxce-image --help)";
    }
    if (!Contains(subcommands, strFirst)) {
        return "plxce-image: unknown subcommand " + Quoted(strFirst) + Suggestion(strFirst, subcommands) +
               " (the subcommands are " + strList + ")";
    }
    // get_subcommand throws for an unknown name, so the Contains check must come first.
    return DiagnoseOptions(*app.get_subcommand(strFirst), i + 1, argc, argv);
}
