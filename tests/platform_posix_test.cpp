// The POSIX side of the platform layer, where the end-to-end tests cannot
// reach: a request put back after a failed read, a stale private name,
// squatters cleared, held directories however spelt, and the links that
// creating the directories may follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/fs.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

class Scratch : public ScratchTest {};

TEST_F(Scratch, TakeReplacesAStalePrivateNameAndPutBackNeverReplaces) {
  put(".intpos.001.gp", "an earlier one, left over");
  put("intpos.001", "request");
  ASSERT_TRUE(takeFile(path("intpos.001"), path(".intpos.001.gp")).ok());
  EXPECT_EQ(read(".intpos.001.gp"), "request");
  EXPECT_TRUE(takeFile(path("intpos.001"), path(".intpos.001.gp")).isNotFound());

  put("intpos.001", "newer");
  const Error refused = renameNoReplace(path(".intpos.001.gp"), path("intpos.001"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(read("intpos.001"), "newer");
  fs::remove(path("intpos.001"));
  ASSERT_TRUE(renameNoReplace(path(".intpos.001.gp"), path("intpos.001")).ok());
  EXPECT_EQ(read("intpos.001"), "request");
  EXPECT_FALSE(fs::exists(path(".intpos.001.gp")));
}

// What the platform reports clearing away, for as long as it lives.
class Reported {
 public:
  Reported() {
    reportClearedSquatters([this](const std::string& text) { lines.push_back(text); });
  }
  ~Reported() { reportClearedSquatters(nullptr); }
  Reported(const Reported&) = delete;
  Reported& operator=(const Reported&) = delete;
  std::vector<std::string> lines;
};

// Names in `dir` that begin with `prefix`.
std::vector<std::string> namesBeginning(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

TEST_F(Scratch, SquattersAreClearedALinkRemovedAnythingElseMovedAside) {
  const Reported reported;
  put("target", "kept");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_directories(path("full/inside"));
  put("regular", "a request");

  ASSERT_TRUE(clearSquatter(path("link")).ok());
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(read("target"), "kept");
  for (const std::string name : {"fifo", "full"}) {
    ASSERT_TRUE(clearSquatter(path(name)).ok()) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(name)))) << name;
    EXPECT_EQ(namesBeginning(dir_, name + ".aside.").size(), 1u) << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / namesBeginning(dir_, "full.aside.")[0] / "inside"));
  EXPECT_FALSE(clearSquatter(path("regular")).ok());
  EXPECT_EQ(read("regular"), "a request");
  EXPECT_TRUE(clearSquatter(path("nothing")).isNotFound());

  ASSERT_EQ(reported.lines.size(), 3u);
  EXPECT_EQ(reported.lines[0],
            path("link") + " é um link simbólico, não um arquivo regular: removido");
  EXPECT_EQ(reported.lines[1].rfind(path("fifo") +
                                        " é um FIFO, não um arquivo regular: posto de lado "
                                        "como " +
                                        path("fifo.aside."),
                                    0),
            0u)
      << reported.lines[1];
  EXPECT_EQ(reported.lines[2].rfind(path("full") + " é um diretório", 0), 0u) << reported.lines[2];
}

// A second name of a file the clients may not read is never read, nor left
// in the clients' way; the file itself stays.
TEST_F(Scratch, RequestWithASecondNameIsRemovedUnread) {
  const Reported reported;
  put("outside", "secret");
  fs::create_hard_link(path("outside"), path("intpos.001"));
  EXPECT_TRUE(takeFile(path("intpos.001"), path(".intpos.001.gp")).isNotFound());
  EXPECT_FALSE(fs::exists(path("intpos.001")));
  EXPECT_FALSE(fs::exists(path(".intpos.001.gp")));
  EXPECT_EQ(read("outside"), "secret");
  ASSERT_EQ(reported.lines.size(), 1u);
  EXPECT_EQ(reported.lines[0],
            path("intpos.001") + " tem 2 nomes (link físico), não é lido: removido");

  // Linked after it was taken: refused when read.
  put("taken", "x");
  fs::create_hard_link(path("taken"), path("other"));
  std::string data;
  EXPECT_FALSE(readFile(path("taken"), 100, &data).ok());
}

// A request put back after a look finds a squatter at its name, planted while
// it was taken: the squatter goes, the request keeps its name.
TEST_F(Scratch, PutBackClearsASquatterButNeverANewerRequest) {
  const Reported reported;
  for (const std::string kind : {"link", "directory", "fifo"}) {
    put(".intpos.001.gp", "request");
    if (kind == "link") fs::create_symlink(path("elsewhere"), path("intpos.001"));
    if (kind == "directory") fs::create_directories(path("intpos.001/inside"));
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path("intpos.001").c_str(), 0644), 0);
    }
    ASSERT_TRUE(renameNoReplace(path(".intpos.001.gp"), path("intpos.001")).ok()) << kind;
    EXPECT_EQ(read("intpos.001"), "request") << kind;
    fs::remove(path("intpos.001"));
  }
  EXPECT_EQ(reported.lines.size(), 3u);
}

// A directory held is reached through what was opened, however its name was
// spelt: the name given to another directory changes nothing.
TEST_F(Scratch, HeldDirectoryIsReachedWhateverTheSpelling) {
  int n = 0;
  for (const std::string spelling : {"", "/", "///", "/.", "/./", "/../d"}) {
    SCOPED_TRACE("spelt d" + spelling);
    // A directory of its own each time: the ones held before stay held.
    const std::string d = "d" + std::to_string(n++);
    fs::create_directories(path(d));
    const std::string given = path(d) + (spelling == "/../d" ? "/../" + d : spelling);
    ASSERT_TRUE(holdDirectory(given).ok());
    fs::rename(path(d), path("moved"));
    fs::create_directory_symlink(path("elsewhere"), path(d));
    fs::create_directory(path("elsewhere"));
    bool created = false;
    ASSERT_TRUE(createNewFile(joinPath(given, "intpos.sts"), "reply", &created).ok());
    EXPECT_EQ(read("moved/intpos.sts"), "reply");
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
    // Removed: files in it fail, and nothing made again under its name is
    // taken up.
    fs::remove_all(path("moved"));
    EXPECT_FALSE(createNewFile(joinPath(given, "intpos.001"), "reply", &created).ok());
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
    fs::remove_all(path("elsewhere"));
  }
}

// The names in a held directory, links only named, read up to the limit
// given; the listing reads its own way through, whatever was read before.
TEST_F(Scratch, ListingNamesTheEntriesUpToItsLimit) {
  fs::create_directories(path("held/sub"));
  std::ofstream(path("held/IntPos.001")) << "x";
  fs::create_directory_symlink(path("elsewhere"), path("held/link"));
  fs::create_directories(path("elsewhere/inside"));
  ASSERT_TRUE(holdDirectory(path("held")).ok());
  fs::rename(path("held"), path("moved"));
  const struct {
    size_t limit;
    bool more;
  } cases[] = {{100, false}, {5, false}, {4, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> names;
    bool more = false;
    ASSERT_TRUE(listDirectory(path("held"), c.limit, &names, &more).ok());
    EXPECT_EQ(more, c.more);
    if (!c.more) {
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"IntPos.001", "link", "sub"}));
    } else {
      EXPECT_LE(names.size(), c.limit);
    }
  }
  std::vector<std::string> names;
  bool more = false;
  EXPECT_FALSE(listDirectory(path("nowhere"), 10, &names, &more).ok());
}

// Where creating the directories meets a link: followed only where no other
// user could have put it, as the kernel's protected_symlinks has it.
struct LinkCase {
  const char* name;
  mode_t parentMode;   // of the directory that holds the link
  bool byAnotherUser;  // the link belongs to nobody (needs root)
  bool followed;
};

class MakeDirsThroughALink : public ScratchTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(MakeDirsThroughALink, FollowsOnlyWhatNoOtherUserCouldHavePlanted) {
  const LinkCase& c = GetParam();
  if (c.byAnotherUser && ::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  fs::create_directories(path("shared"));
  fs::create_directories(path("target"));
  ASSERT_EQ(::chmod(path("shared").c_str(), c.parentMode), 0);
  fs::create_directory_symlink(path("target"), path("shared/tef"));
  if (c.byAnotherUser) {
    ASSERT_EQ(::lchown(path("shared/tef").c_str(), 65534, 65534), 0);
  }

  const Error err = makeDirs(path("shared/tef/REQ"));
  EXPECT_EQ(err.ok(), c.followed) << err.message();
  EXPECT_EQ(fs::exists(path("target/REQ")), c.followed);
  if (!c.followed) {
    EXPECT_EQ(err.message(), path("shared/tef") +
                                 " é um link simbólico num diretório em que outros usuários "
                                 "escrevem: não seguido");
  }
}

INSTANTIATE_TEST_SUITE_P(Platform, MakeDirsThroughALink,
                         testing::Values(LinkCase{"OwnersOnly", 0755, false, true},
                                         LinkCase{"OwnersOnlyLinkOfAnother", 0755, true, true},
                                         LinkCase{"StickyOwnLink", 01777, false, true},
                                         LinkCase{"StickyLinkOfAnother", 01777, true, false},
                                         LinkCase{"WorldWritable", 0777, false, false},
                                         LinkCase{"GroupWritable", 0775, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the journal's file must be, as a table: each case leaves something at
// (or around) the journal's name and says why it is refused, or "" when it is
// taken. A link's target is never created.
struct JournalPlace {
  const char* name;
  // Makes the case in the scratch directory `dir`; returns the journal's path.
  std::string (*make)(const std::string& dir);
  const char* refusal;  // part of the reason, or "" when taken
};

void PrintTo(const JournalPlace& c, std::ostream* os) {
  *os << c.name;
}

std::string fileWith(const std::string& path, mode_t mode) {
  std::ofstream(path) << "{}\n";
  ::chmod(path.c_str(), mode);
  return path;
}

std::string dirWith(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

const JournalPlace kJournalPlaces[] = {
    {"Missing", [](const std::string& d) { return d + "/j"; }, ""},
    {"OwnFile", [](const std::string& d) { return fileWith(d + "/j", 0600); }, ""},
    {"InAStickyDirectoryOpenToAll",
     [](const std::string& d) { return dirWith(d + "/tmp", 01777) + "/j"; }, ""},
    {"LinkToAFile",
     [](const std::string& d) {
       fs::create_symlink(fileWith(d + "/target", 0644), d + "/j");
       return d + "/j";
     },
     "é um link simbólico"},
    {"DanglingLink",
     [](const std::string& d) {
       fs::create_symlink(d + "/nothing", d + "/j");
       return d + "/j";
     },
     "é um link simbólico"},
    {"Fifo",
     [](const std::string& d) {
       ::mkfifo((d + "/j").c_str(), 0600);
       return d + "/j";
     },
     "não é um arquivo comum"},
    {"Directory", [](const std::string& d) { return dirWith(d + "/j", 0755); },
     "não é um arquivo comum"},
    {"AnotherUsersFile",
     [](const std::string& d) {
       const std::string path = fileWith(d + "/j", 0644);
       return ::chown(path.c_str(), 65534, 65534) == 0 ? path : std::string();
     },
     "pertence a outro usuário (uid 65534)"},
    {"GroupWritable", [](const std::string& d) { return fileWith(d + "/j", 0664); },
     "pode ser escrito por outros usuários (permissões 0664)"},
    {"WritableByOthers", [](const std::string& d) { return fileWith(d + "/j", 0646); },
     "pode ser escrito por outros usuários (permissões 0646)"},
    {"HardLink",
     [](const std::string& d) {
       fs::create_hard_link(fileWith(d + "/other", 0644), d + "/j");
       return d + "/j";
     },
     "tem 2 nomes"},
    {"DirectoryWritableByOthers",
     [](const std::string& d) { return dirWith(d + "/open", 0777) + "/j"; },
     "pode ser alterado por outros usuários (permissões 0777, sem o bit sticky)"},
    {"DirectoryWritableByTheGroup",
     [](const std::string& d) { return dirWith(d + "/group", 0775) + "/j"; },
     "pode ser alterado por outros usuários (permissões 0775, sem o bit sticky)"},
    {"AnotherUsersDirectory",
     [](const std::string& d) {
       const std::string path = dirWith(d + "/theirs", 0755);
       return ::chown(path.c_str(), 65534, 65534) == 0 ? path + "/j" : std::string();
     },
     "pertence a outro usuário (uid 65534)"},
    {"InReqByAnotherSpelling",
     [](const std::string& d) {
       fs::create_symlink(dirWith(d + "/req", 0755), d + "/alias");
       return d + "/alias/./j";
     },
     "está dentro de"},
    {"BelowResp", [](const std::string& d) { return dirWith(d + "/resp/deep/er", 0755) + "/j"; },
     "está dentro de"},
};

class JournalPlaces : public ScratchTest, public testing::WithParamInterface<JournalPlace> {};

TEST_P(JournalPlaces, OnlyTheManagersOwnFileIsTaken) {
  const JournalPlace& c = GetParam();
  const std::string journal = c.make(dir_.string());
  if (journal.empty()) GTEST_SKIP() << "files cannot be given to another user here";
  std::unique_ptr<AppendFile> file;
  const Error err = AppendFile::Open(journal, {path("req"), path("resp")}, &file);
  if (std::string(c.refusal).empty()) {
    ASSERT_TRUE(err.ok()) << err.message();
    size_t written = 0;
    std::string notice;
    ASSERT_TRUE(file->Append("{}\n", &written, &notice).ok());
    EXPECT_EQ(notice, "");
    struct stat st {};
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 022, 0u);
    return;
  }
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(path("nothing")));
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalPlaces, testing::ValuesIn(kJournalPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

// Only to read it (a verdict on a journal): whoever owns the file and its
// directory, read-only or not; never through a link, never blocking on a FIFO.
TEST_F(ScratchTest, AFileOpenedToReadIsReadOnly) {
  const std::string open = dirWith(path("open"), 0777);
  const std::string theirs = fileWith(open + "/theirs", 0444);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink(theirs, open + "/link");
  ::mkfifo((open + "/fifo").c_str(), 0666);
  const struct {
    std::string path;
    const char* refusal;  // "" for none
  } cases[] = {
      {theirs, ""},
      {open + "/link", "é um link simbólico"},
      {open + "/fifo", "não é um arquivo comum"},
      {open, "não é um arquivo comum (é um diretório)"},
      {open + "/nothing", "nothing"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<AppendFile> file;
    const Error err = AppendFile::OpenToRead(c.path, &file);
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(err.ok()) << c.path << ": " << err.message();
      size_t written = 0;
      std::string notice;
      EXPECT_FALSE(file->Append("{}\n", &written, &notice).ok());
      EXPECT_EQ(written, 0u);
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.path;
    EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
  }
}

// A file too large to be held whole first (a verdict's report) is written in
// pieces, created as createNewFile() creates one: never over what stands at
// its name, never through a link.
TEST_F(Scratch, ANewFileIsWrittenInPiecesAndOnlyAtAFreeName) {
  std::unique_ptr<NewFile> file;
  ASSERT_TRUE(NewFile::Create(path("r.xml.tmp"), &file).ok());
  ASSERT_TRUE(file->Write("<a>").ok());
  ASSERT_TRUE(file->Write("</a>").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_FALSE(file->Write("more").ok());
  EXPECT_EQ(read("r.xml.tmp"), "<a></a>");

  put("target", "theirs");
  fs::create_symlink(path("target"), path("link"));
  for (const char* name : {"r.xml.tmp", "link"}) {
    std::unique_ptr<NewFile> again;
    EXPECT_TRUE(NewFile::Create(path(name), &again).isBlocked()) << name;
    EXPECT_FALSE(again);
  }
  EXPECT_EQ(read("target"), "theirs");
  EXPECT_EQ(read("r.xml.tmp"), "<a></a>");
}

}  // namespace
