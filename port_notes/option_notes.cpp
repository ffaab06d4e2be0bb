#include "port_notes/option_notes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The options the driver knows, as their text after '/' or '-' begins.
struct KnownOption {
    const char* pszKeyword;
    bool fPrefix;  // a value follows the keyword
};
const KnownOption rgKnownOptions[] = {
    {"h", false},        {"?", false},         {"d", false},     {"y", false},          {"xb", false},
    {"w", false},        {"flatcopy", false},  {"writeflat", false}, {"imgcopy", false}, {"noheader", false},
    {"nh", false},       {"norestart", false}, {"nor", false},   {"devdump", false},    {"dd", false},
    {"targetdev:", true}, {"td:", true},       {"pm:", true},    {"icpbr:", true},      {"icmbr:", true},
};

// Keywords a user takes for options from the usage text or from habit, and
// what to give instead.
struct MistakenOption {
    const char* pszKeyword;
    const char* pszHint;
};
const MistakenOption rgMistakenOptions[] = {
    {"imgwrite", "the usage text names it, but the run stays a restore, the default; a flat write is -writeflat"},
    {"flatimg", "the usage text names it, but the run stays a restore, the default; a flat capture is -flatcopy"},
    {"help", "the usage text is -h or -?"},
};

// The token after its leading '/' and '-' characters, in small letters;
// characters beyond ASCII stay as they are.
std::u16string Keyword(LPCWSTR pszToken) {
    std::u16string text;
    const WCHAR* p = pszToken;
    while (*p == TEXT('-') || *p == TEXT('/')) ++p;
    for (; *p; ++p) {
        const char16_t c = static_cast<char16_t>(*p);
        text += c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return text;
}

std::u16string Ascii16(const char* psz) { return std::u16string(psz, psz + std::char_traits<char>::length(psz)); }

// The edit distance (insertions, deletions, replacements) between a and b.
size_t EditDistance(const std::u16string& a, const std::u16string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Where the keyword of a value option ends in the text: after its first
// ':', else before its first digit, else at its end.
size_t KeywordEnd(const std::u16string& text) {
    const size_t colon = text.find(u':');
    if (colon != std::u16string::npos) return colon + 1;
    const size_t digit = text.find_first_of(u"0123456789");
    return digit == std::u16string::npos ? text.size() : digit;
}

bool LooksLikeAPath(LPCWSTR pszToken) {
    for (const WCHAR* p = pszToken + 1; *p; ++p) {
        if (*p == TEXT('/') || *p == TEXT('\\') || *p == TEXT('.')) return true;
    }
    return false;
}

}  // namespace

NoteText NearestOption(LPCWSTR pszToken) {
    const std::u16string text = Keyword(pszToken);
    if (text.empty()) return NoteText();
    size_t best = SIZE_MAX;
    std::u16string suggestion;
    for (const KnownOption& option : rgKnownOptions) {
        const std::u16string keyword = Ascii16(option.pszKeyword);
        const size_t cut = option.fPrefix ? KeywordEnd(text) : text.size();
        const size_t distance = EditDistance(text.substr(0, cut), keyword);
        const size_t allowed = keyword.size() <= 4 ? 1 : 2;
        if (distance < best && distance <= allowed && distance < keyword.size()) {
            best = distance;
            suggestion = u"-" + keyword + text.substr(cut);
        }
    }
    return NoteText(suggestion.begin(), suggestion.end());
}

NoteText IgnoredOptionLine(LPCWSTR pszToken) {
    const NoteText token(pszToken);
    const DWORD dwAttributes = GetFileAttributesW(pszToken);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES || LooksLikeAPath(pszToken)) {
        // Given so, the path no longer begins with '/' or '-'.
        const NoteText other = pszToken[0] == TEXT('/') ? WithBackslashes(pszToken) : Ascii("./") + token;
        NoteText line = token + Ascii(" is taken as an option and ignored, as on the unit");
        if (dwAttributes != INVALID_FILE_ATTRIBUTES) {
            line += Ascii((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ", although it names an existing folder"
                                                                    : ", although it names an existing file");
        }
        return line + Ascii("; to name a file there, give ") + other + Ascii(" or a path relative to the working folder");
    }
    NoteText line = token + Ascii(" is not an option and was ignored, as on the unit");
    const std::u16string keyword = Keyword(pszToken);
    for (const MistakenOption& mistaken : rgMistakenOptions) {
        if (keyword == Ascii16(mistaken.pszKeyword)) return line + Ascii(" (") + Ascii(mistaken.pszHint) + Ascii(")");
    }
    const NoteText nearest = NearestOption(pszToken);
    if (!nearest.empty()) line += Ascii(" (did you mean ") + nearest + Ascii("?)");
    return line;
}
