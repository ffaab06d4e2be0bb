// Line layout of texts (text_layout.h).

#include "port_linux/text_layout.h"

namespace port_linux {

namespace {

// Wraps one paragraph (no line ends in it) into *pLines.
void WrapParagraph(const std::u16string& strPara, int cxMax, const TextMeasure& measure,
                   std::vector<std::u16string>* pLines) {
    size_t i = 0;
    const size_t n = strPara.size();
    if (n == 0) {
        pLines->push_back(u"");
        return;
    }
    while (i < n) {
        // The longest run from i that fits, preferring to end after a space.
        size_t end = i;
        size_t lastBreak = std::u16string::npos;
        while (end < n) {
            const size_t next = end + 1;
            if (measure(strPara.substr(i, next - i)) > cxMax && end > i) break;
            if (strPara[end] == u' ') lastBreak = next;
            end = next;
        }
        // The run that fits ends at a space: the line breaks there; else
        // after the last space inside the run, if there is one.
        if (end < n && strPara[end] != u' ' && lastBreak != std::u16string::npos && lastBreak > i) end = lastBreak;
        std::u16string line = strPara.substr(i, end - i);
        while (!line.empty() && line.back() == u' ') line.pop_back();
        pLines->push_back(line);
        i = end;
        while (i < n && strPara[i] == u' ') ++i;  // spaces at a break are dropped
    }
}

}  // namespace

std::vector<std::u16string> WrapText(const std::u16string& strText, int cxMax, const TextMeasure& measure) {
    std::vector<std::u16string> lines;
    if (strText.empty()) return lines;
    if (cxMax < 1) cxMax = 1;
    std::u16string para;
    for (size_t i = 0; i < strText.size(); ++i) {
        const char16_t c = strText[i];
        if (c == u'\r' || c == u'\n') {
            WrapParagraph(para, cxMax, measure, &lines);
            para.clear();
            if (c == u'\r' && i + 1 < strText.size() && strText[i + 1] == u'\n') ++i;
            continue;
        }
        para.push_back(c);
    }
    if (!para.empty()) WrapParagraph(para, cxMax, measure, &lines);
    return lines;
}

std::u16string SingleLine(const std::u16string& strText) {
    std::u16string line;
    for (char16_t c : strText) {
        if (c != u'\r' && c != u'\n') line.push_back(c);
    }
    return line;
}

}  // namespace port_linux
