// What plxce-image writes to: a new regular file, or a regular file it
// replaces by rename, and nothing else. For capture, convert, repack,
// extract (its folder) and sum (IMAGE.sha256), a destination that is a
// device, a FIFO, a socket or a symbolic link is refused before any work; a
// link or a hard link at the name of the file begun beside it is passed by
// (that file is made under another name); a read-only folder or a full file
// system fails with the system's cause. No node is replaced and no other
// file changes; the finished results are byte for byte those of a run into
// a plain folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/imagetool/imagetool_fixture.h"

using namespace testsupport;

namespace {

enum class Dest { FILE, FOLDER, SUM };

struct Command {
    const char* pszName;
    Dest dest;
};

// The arguments of the command writing to strDest (for sum: strDest is
// IMAGE.sha256, the image beside it).
std::vector<std::string> Arguments(const Command& c, const std::string& strDir, const std::string& strDest) {
    const std::string strName = c.pszName;
    if (strName == "capture") return {"capture", strDir + "/unit.img", strDest, "-q"};
    if (strName == "capture_flat") return {"capture", strDir + "/unit.img", strDest, "--flat", "-q"};
    if (strName == "convert") return {"convert", strDir + "/unit.img", strDest, "-q"};
    if (strName == "repack") return {"repack", strDir + "/unit.plx", strDest, "--cluster-size", "8", "-q"};
    if (strName == "extract") return {"extract", strDir + "/unit.plx", "/", "-C", strDest, "-q"};
    return {"sum", strDest.substr(0, strDest.size() - strlen(".sha256")), "-q"};
}

// Every node below a folder, with what it is and holds: two listings are
// equal only when no node was replaced and no file changed.
std::string Listing(const std::string& strDir) {
    return RunShell("cd '" + strDir +
                    "' && find . -printf '%p %y %i %n %l %s\\n' | sort && find . -type f -exec sha256sum {} + | sort")
        .strStdout;
}

struct Mounted {
    std::string strPath;
    bool fMounted = false;
    ~Mounted() {
        if (fMounted) umount2(strPath.c_str(), MNT_DETACH);
    }
};

// One case: its folder, the destination in it, a file or folder a link
// points at, and what the setup made (a mount).
struct Case {
    std::string strDir;
    std::string strDest;
    std::string strVictim;
    std::map<std::string, std::string> env;  // for the shim: PLXCE_SHIM_RANDOM
    Mounted mount;
};

struct Row {
    const char* pszName;
    // Makes the destination; "" when made, else why the row cannot run here.
    std::function<std::string(Case&, const Command&)> setup;
    bool fSucceeds;         // the file beside went elsewhere: the run succeeds
    const char* pszReason;  // on standard error when refused ("": the system's cause, any)
};

std::string Errno(const char* pszWhat) { return std::string(pszWhat) + ": " + strerror(errno); }

std::string MakeNode(const std::string& strPath, mode_t mode, dev_t dev) {
    return mknod(strPath.c_str(), mode | 0600, dev) == 0 ? "" : Errno("mknod (needs root)");
}

std::string MakeSocket(const std::string& strPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strPath.size() >= sizeof(addr.sun_path)) return "the socket's path is too long";
    memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    const bool fBound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return fBound ? "" : Errno("bind");
}

// The victim a link points at: a file, or for extract a folder.
void MakeVictim(Case& c, const Command& cmd) {
    c.strVictim = c.strDir + "/victim";
    if (cmd.dest == Dest::FOLDER) {
        mkdir(c.strVictim.c_str(), 0777);
    } else {
        WriteFileBytes(c.strVictim, {'k', 'e', 'e', 'p'});
    }
}

// The name the first file begun beside gets when the random source gives
// zeros (PLXCE_SHIM_RANDOM=1): another name is taken when it is in use.
std::string FirstTemporary(const Case& c, const Command& cmd) {
    return cmd.dest == Dest::FOLDER ? c.strDest + "/.plxce-image-AAAAAA.tmp" : c.strDest + ".tmp-AAAAAA";
}

// A link (fHard: a hard link) to a file, at the name the first file begun
// beside the destination would get.
std::string LinkAtTemporary(Case& c, const Command& cmd, bool fHard) {
    MakeVictim(c, Command{cmd.pszName, Dest::FILE});
    if (cmd.dest == Dest::FOLDER) mkdir(c.strDest.c_str(), 0777);
    c.env["PLXCE_SHIM_RANDOM"] = "1";
    const std::string strAt = FirstTemporary(c, cmd);
    const int n = fHard ? link(c.strVictim.c_str(), strAt.c_str()) : symlink(c.strVictim.c_str(), strAt.c_str());
    return n == 0 ? "" : Errno("link");
}

// The destination in a folder of its own file system, with what was there
// before (the image a sum is of, an older image or sum): read-only, or
// small and filled up. Without root (no mount), a read-only folder is one
// without write permission, and there is no full file system.
std::string MountFolder(Case& c, const Command& cmd, bool fReadOnly) {
    const std::string strMount = c.strDir + "/fs";
    mkdir(strMount.c_str(), 0777);
    if (geteuid() == 0) {
        c.mount.strPath = strMount;
        c.mount.fMounted = mount("tmpfs", strMount.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!c.mount.fMounted) return Errno("mount tmpfs");
    } else if (!fReadOnly) {
        return "a full file system needs root (mount)";
    }
    c.strDest = strMount + (cmd.dest == Dest::FOLDER ? "" : cmd.dest == Dest::SUM ? "/img.plx.sha256" : "/out.plx");
    if (cmd.dest == Dest::SUM) RunShell("cp '" + c.strDir + "/img.plx' '" + strMount + "/img.plx'");
    if (cmd.dest != Dest::FOLDER) WriteFileBytes(c.strDest, {'o', 'l', 'd'});
    if (!fReadOnly) {
        RunShell("dd if=/dev/zero of='" + strMount + "/filler' bs=4k 2>/dev/null; true");
        return "";
    }
    if (!c.mount.fMounted) return chmod(strMount.c_str(), 0555) == 0 ? "" : Errno("chmod");
    return mount(nullptr, strMount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0 ? "" : Errno("remount");
}

std::vector<Row> Rows() {
    return {
        {"a character device",
         [](Case& c, const Command&) { return MakeNode(c.strDest, S_IFCHR, makedev(1, 3)); }, false,
         "is a character device"},
        {"a block device",
         [](Case& c, const Command&) { return MakeNode(c.strDest, S_IFBLK, makedev(7, 250)); }, false,
         "is a block device"},
        {"a FIFO",
         [](Case& c, const Command&) { return mkfifo(c.strDest.c_str(), 0666) == 0 ? "" : Errno("mkfifo"); },
         false, "is a FIFO"},
        {"a socket", [](Case& c, const Command&) { return MakeSocket(c.strDest); }, false, "is a socket"},
        {"a symbolic link to a file (to a folder for extract)",
         [](Case& c, const Command& cmd) {
             MakeVictim(c, cmd);
             return symlink(c.strVictim.c_str(), c.strDest.c_str()) == 0 ? "" : Errno("symlink");
         },
         false, "is a symbolic link"},
        {"a dangling symbolic link",
         [](Case& c, const Command&) {
             return symlink((c.strDir + "/nowhere").c_str(), c.strDest.c_str()) == 0 ? "" : Errno("symlink");
         },
         false, "is a symbolic link"},
        {"a symbolic link at the name of the file begun beside it",
         [](Case& c, const Command& cmd) { return LinkAtTemporary(c, cmd, false); }, true, ""},
        {"a hard link at the name of the file begun beside it",
         [](Case& c, const Command& cmd) { return LinkAtTemporary(c, cmd, true); }, true, ""},
        {"a folder that does not exist",
         [](Case& c, const Command& cmd) {
             if (cmd.dest == Dest::SUM) return std::string("a sum goes beside its image, in the image's folder");
             c.strDest = c.strDir + "/missing" + (cmd.dest == Dest::FOLDER ? "" : "/out.plx");
             return std::string();
         },
         false, "No such file or directory"},
        {"a read-only folder", [](Case& c, const Command& cmd) { return MountFolder(c, cmd, true); }, false, ""},
        {"a full file system", [](Case& c, const Command& cmd) { return MountFolder(c, cmd, false); }, false,
         "No space left on device"},
    };
}

class Destinations : public ImageTool, public ::testing::WithParamInterface<Command> {
  protected:
    void SetUp() override {
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 2, 16);
        ASSERT_EQ(Tool({"convert", "unit.img", "unit.plx", "-q"}).nExitCode, 0);
        // What the command makes in a plain folder, to compare with.
        const Command& cmd = GetParam();
        const std::string strPlain = m_dir.File("plain");
        mkdir(strPlain.c_str(), 0777);
        m_strReference = strPlain + (cmd.dest == Dest::FOLDER ? "" : cmd.dest == Dest::SUM ? "/img.plx.sha256" : "/out.plx");
        if (cmd.dest == Dest::SUM) RunShell("cp '" + m_dir.File("unit.plx") + "' '" + strPlain + "/img.plx'");
        ASSERT_EQ(Run(cmd, m_strReference, {}).nExitCode, 0);
    }
    ProcessResult Run(const Command& cmd, const std::string& strDest, const std::map<std::string, std::string>& env) {
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.env = env;
        options.env["PLXCE_LOCAL_TIME"] = CAPTURE_TIME;
        if (!env.empty()) PreloadRecordShim(&options, m_dir.Path());
        return RunPlxceImage(Arguments(cmd, m_dir.Path(), strDest), options);
    }
    // The destination holds what the plain run made.
    void ExpectFinished(const Command& cmd, const std::string& strDest) {
        if (cmd.dest == Dest::FOLDER) {
            EXPECT_EQ(RunShell("diff -r -x '.plxce-image-AAAAAA.tmp' '" + m_strReference + "' '" + strDest + "' && echo same").strStdout, "same\n");
            return;
        }
        EXPECT_TRUE(ReadFileBytes(strDest) == ReadFileBytes(m_strReference)) << strDest;
        if (cmd.dest == Dest::FILE) {
            EXPECT_TRUE(ReadFileBytes(strDest + ".sha256") == ReadFileBytes(m_strReference + ".sha256"));
        }
    }
    UnitDisk m_unit;
    std::string m_strReference;
};

TEST_P(Destinations, AreNewRegularFilesOrRegularFilesReplacedNothingElse) {
    const Command& cmd = GetParam();
    int nCase = 0;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.pszName);
        Case c;
        c.strDir = m_dir.File("case-" + std::to_string(++nCase));
        mkdir(c.strDir.c_str(), 0777);
        c.strDest = c.strDir + (cmd.dest == Dest::SUM ? "/img.plx.sha256" : cmd.dest == Dest::FILE ? "/out.plx" : "/dest");
        if (cmd.dest == Dest::SUM) RunShell("cp '" + m_dir.File("unit.plx") + "' '" + c.strDir + "/img.plx'");
        const std::string strWhyNot = row.setup(c, cmd);
        if (!strWhyNot.empty()) {
            std::cout << "  not run here: " << cmd.pszName << ", " << row.pszName << ": " << strWhyNot << "\n";
            continue;
        }
        const std::string strBefore = Listing(c.strDir);
        const ProcessResult r = Run(cmd, c.strDest, c.env);
        if (row.fSucceeds) {
            ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
            ExpectFinished(cmd, c.strDest);
            // The link is as it was, and what it points at.
            struct stat st;
            ASSERT_EQ(lstat(FirstTemporary(c, cmd).c_str(), &st), 0);
            EXPECT_EQ(ReadFileBytes(c.strVictim), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
            EXPECT_EQ(RunShell("find '" + c.strDir + "' -name '*tmp*' | wc -l").strStdout, "1\n");
            continue;
        }
        EXPECT_EQ(r.nExitCode, 1) << r.strStdout;
        EXPECT_NE(r.strStderr.find(row.pszReason), std::string::npos) << r.strStderr;
        // The destination is named as what failed, never the source.
        EXPECT_EQ(r.strStderr.find("cannot be read"), std::string::npos) << r.strStderr;
        EXPECT_NE(r.strStderr.find(c.strDest), std::string::npos) << r.strStderr;
        if (std::string(row.pszName).find("read-only") != std::string::npos) {
            EXPECT_TRUE(r.strStderr.find("Read-only file system") != std::string::npos ||
                        r.strStderr.find("Permission denied") != std::string::npos)
                << r.strStderr;
        }
        EXPECT_EQ(Listing(c.strDir), strBefore) << r.strStderr;
        EXPECT_EQ(RunShell("find '" + c.strDir + "' -name '*tmp*' | wc -l").strStdout, "0\n") << r.strStderr;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Destinations,
                         ::testing::Values(Command{"capture", Dest::FILE}, Command{"capture_flat", Dest::FILE},
                                           Command{"convert", Dest::FILE},
                                           Command{"repack", Dest::FILE}, Command{"extract", Dest::FOLDER},
                                           Command{"sum", Dest::SUM}),
                         [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.pszName); });

}  // namespace
