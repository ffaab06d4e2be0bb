/*
 * Keeps a byte count for a long job and shows it as one status line on standard error, rewritten
 * in place. Start sets the total and the clock and decides whether the line is shown; Add then
 * counts and redraws at intervals, and Finish blanks the line. Draw records the width of what it
 * printed so that the next draw or Finish can cover it.
 */
#include "imagetool/progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

std::string Bytes(double d) {
    static const char* rgUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int i = 0;
    // The bound on i keeps the index inside rgUnits, so larger values stay in TiB; 1536 becomes
    // 1.5 KiB.
    while (d >= 1024.0 && i < 4) {
        d /= 1024.0;
        ++i;
    }
    char sz[32];
    snprintf(sz, sizeof(sz), i == 0 ? "%.0f %s" : "%.1f %s", d, rgUnits[i]);
    return sz;
}

std::string Duration(double dSeconds) {
    if (dSeconds < 0) dSeconds = 0;
    // Adding a half rounds to the nearest second, so 59.6 shows as 1:00.
    const uint64_t qw = static_cast<uint64_t>(dSeconds + 0.5);
    char sz[32];
    if (qw >= 3600) {
        snprintf(sz, sizeof(sz), "%llu:%02llu:%02llu", static_cast<unsigned long long>(qw / 3600),
                 static_cast<unsigned long long>(qw / 60 % 60), static_cast<unsigned long long>(qw % 60));
    } else {
        snprintf(sz, sizeof(sz), "%llu:%02llu", static_cast<unsigned long long>(qw / 60),
                 static_cast<unsigned long long>(qw % 60));
    }
    return sz;
}

}  // namespace

bool ProgressWanted(bool fQuiet, bool fJson) { return !fQuiet && !fJson && isatty(STDERR_FILENO) == 1; }

std::string Progress::Line(uint64_t qwDone, uint64_t qwTotal, double dSeconds) {
    if (dSeconds < 0.001) dSeconds = 0.001;
    const double dRate = static_cast<double>(qwDone) / dSeconds;
    const unsigned uPercent = qwTotal ? static_cast<unsigned>(qwDone >= qwTotal ? 100 : qwDone * 100 / qwTotal) : 100;
    // Comparing first keeps the unsigned subtraction from wrapping when more is done than was
    // announced.
    const double dLeft = qwDone >= qwTotal ? 0 : dRate > 0 ? static_cast<double>(qwTotal - qwDone) / dRate : 0;
    char sz[160];
    snprintf(sz, sizeof(sz), "%s of %s  %u%%  %s/s  %s left", Bytes(static_cast<double>(qwDone)).c_str(),
             Bytes(static_cast<double>(qwTotal)).c_str(), uPercent, Bytes(dRate).c_str(),
             Duration(qwDone == 0 ? 0 : dLeft).c_str());
    return sz;
}

void Progress::Start(uint64_t qwTotal) {
    m_qwTotal = qwTotal;
    m_qwDone = 0;
    // Counting the first interval from here means Add draws nothing in the first 200 ms.
    m_start = m_lastDraw = std::chrono::steady_clock::now();
    m_fShown = m_fWanted && qwTotal >= PROGRESS_MIN_BYTES;
}

void Progress::Add(uint64_t qwBytes) {
    m_qwDone += qwBytes;
    if (!m_fShown) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastDraw < REDRAW_INTERVAL) return;
    m_lastDraw = now;
    Draw();
}

void Progress::Draw() {
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const std::string strLine = Line(m_qwDone, m_qwTotal, dSeconds);
    // Appended piece by piece (GCC 12 at -O3 misreads "\r" + a string).
    std::string strOut(1, '\r');
    strOut.append(strLine);
    // Spaces cover the tail of a longer earlier line: 40 characters after 43 get three.
    if (strLine.size() < m_cchLast) strOut.append(m_cchLast - strLine.size(), ' ');
    m_cchLast = strLine.size();
    fputs(strOut.c_str(), stderr);
    fflush(stderr);
}

void Progress::Finish() {
    // The destructor calls Finish too, so a second call must print nothing.
    if (!m_fShown) return;
    Draw();
    std::string strClear(1, '\r');
    strClear.append(m_cchLast, ' ');
    strClear.push_back('\r');
    fputs(strClear.c_str(), stderr);
    fflush(stderr);
    m_fShown = false;
}
