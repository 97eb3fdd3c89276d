// The settings file: where it is looked for, what it sets, a file with a line that cannot be
// used, which is named with that line and taken not at all, and files that are no few-line
// text (FIFO, device, too large), refused without being read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "card_fixture.h"
#include "settings_file.h"
#include "settings_file_rows.h"

namespace {

namespace fs = std::filesystem;
using rq7::ClientSettings;
using rq7::ReadSettingsFile;

// Sets an environment variable for one case.
class Environment {
public:
    // Takes the old value before changing it, so that the destructor can put it back; a nullptr
    // value removes the variable for the case.
    Environment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string, because the pointer from getenv may no longer be valid after
            // setenv.
            old_ = old;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left as an empty one, which getenv
    // would report as present.
    ~Environment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would put the old value back a second time, possibly in the middle of another case.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

class SettingsFile : public ::testing::Test {
protected:
    // Returns the path as text, since the expected problems begin with exactly that text.
    std::string Write(const std::string& content) {
        const fs::path path = folder_.Root() / "rq7-update.conf";
        rq7::testing::WriteFile(path, content);
        return path.string();
    }
    rq7::testing::TempCard folder_{nullptr};
};

TEST_F(SettingsFile, LivesInTheConfigFolderOfXdgOrHome) {
    {
        const Environment config("XDG_CONFIG_HOME", "/srv/config");
        const Environment home("HOME", "/home/anna");
        EXPECT_EQ(rq7::SettingsFilePath(), "/srv/config/rq7-update/rq7-update.conf");
    }
    {
        // Without XDG_CONFIG_HOME the folder is .config under HOME, not HOME itself.
        const Environment config("XDG_CONFIG_HOME", nullptr);
        const Environment home("HOME", "/home/anna");
        EXPECT_EQ(rq7::SettingsFilePath(), "/home/anna/.config/rq7-update/rq7-update.conf");
    }
    {
        // A relative XDG_CONFIG_HOME is not a folder the XDG base directory rules allow.
        const Environment config("XDG_CONFIG_HOME", "relative");
        // HOME is removed too, so there is nothing to fall back on and the empty path is the
        // answer for no usable folder.
        const Environment home("HOME", nullptr);
        EXPECT_EQ(rq7::SettingsFilePath(), "");
    }
}

TEST_F(SettingsFile, SetsTheServerAndTheCertificates) {
    // One file holds the forms that must be accepted: a comment, an empty line, blanks around the
    // name, the equals sign and the value, and a line that ends in CR LF.
    const std::string path = Write("# the workshop's mirror\n"
                                   "\n"
                                   "  server = https://mirror.example/rq7/  \r\n"
                                   "ca-file=/etc/rq7/mirror.pem\n"
                                   "connections=2\n");
    ClientSettings settings;
    settings.retries = 5; // what the file does not name stays
    const auto result = ReadSettingsFile(path, settings);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.problem, "");
    EXPECT_EQ(settings.baseUrl, "https://mirror.example/rq7/");
    EXPECT_EQ(settings.caFile, "/etc/rq7/mirror.pem");
    EXPECT_EQ(settings.connections, 2);
    EXPECT_EQ(settings.retries, 5);
}

TEST_F(SettingsFile, SetsTheProxy) {
    const std::string path = Write("proxy = http://anna:s3cret@proxy.example:3128/\n"
                                   "no-proxy=localhost,.workshop.example\n");
    ClientSettings settings;
    EXPECT_EQ(ReadSettingsFile(path, settings).problem, "");
    EXPECT_EQ(settings.proxy, "http://anna:s3cret@proxy.example:3128/");
    EXPECT_EQ(settings.noProxy, "localhost,.workshop.example");
    EXPECT_EQ(ReadSettingsFile(Write("proxy=environment\n"), settings).problem, "");
    EXPECT_EQ(settings.proxy, "environment");
}

// A missing file is no error: found is false and problem stays empty, whereas a bad file has found
// true and a problem.
TEST_F(SettingsFile, AMissingFileChangesNothing) {
    ClientSettings settings;
    const auto result = ReadSettingsFile((folder_.Root() / "none.conf").string(), settings);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.problem, "");
    EXPECT_EQ(settings.baseUrl, "");
}

struct BadFile {
    const char* what;
    const char* content;
    const char* problem; // after "PATH:"
};

// SettingsFile is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BadSettingsFile : public SettingsFile, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadSettingsFile, IsNamedWithItsLineAndIgnored) {
    const std::string path = Write(GetParam().content);
    ClientSettings settings;
    const auto result = ReadSettingsFile(path, settings);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.problem, path + ":" + GetParam().problem);
    // In UnknownName and TooManyConnections a good server line comes before the bad one, so this
    // fails if settings are changed line by line while the file is read.
    EXPECT_EQ(settings.baseUrl, "") << "nothing of a bad file is taken";
    EXPECT_EQ(settings.caFile, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadSettingsFile,
    ::testing::Values(
        BadFile{"UnknownName", "server=http://a.example/\nservr=http://b.example/\n",
                "2: unknown setting \"servr\"; the file is ignored"},
        BadFile{"NoEquals", "ca-file=/etc/a.pem\n\nhttp://a.example/\n",
                "3: \"http://a.example/\" is not name=value; the file is ignored"},
        BadFile{"ServerNotHttp", "server=ftp://a.example/\n",
                "1: the server URL must start with http:// or https://; the file is ignored"},
        BadFile{"ServerWithQuery", "ca-file=/etc/a.pem\nserver=http://a.example/?x=1\n",
                "2: the server URL may not have a query (?) or fragment (#); the file is "
                "ignored"},
        BadFile{"EmptyCaFile", "ca-file=\n", "1: ca-file names no file; the file is ignored"},
        BadFile{"TooManyConnections", "server=http://a.example/\nconnections=17\n",
                "2: connections must be a number from 1 to 16, not \"17\"; the file is ignored"},
        BadFile{"ControlByteInValue", "ca-file=/etc/\x1B[2J.pem\n",
                "1: the value of ca-file holds a control character: \"/etc/\\x1B[2J.pem\"; the "
                "file is ignored"},
        BadFile{"ControlByteInName",
                "serv\x01"
                "er=http://a.example/\n",
                "1: unknown setting \"serv\\x01er\"; the file is ignored"},
        BadFile{"ConnectionsNotANumber", "connections=4x\n",
                "1: connections must be a number from 1 to 16, not \"4x\"; the file is ignored"},
        // A proxy's password is never repeated, not even from a line that is not name=value.
        BadFile{"ProxyNotHttp", "proxy=ftp://anna:s3cret@p.example/\n",
                "1: the proxy must be an http://, https://, socks5:// or socks5h:// address, or "
                "\"environment\"; the file is ignored"},
        BadFile{"ProxyWithPath", "server=http://a.example/\nproxy=http://anna:s3cret@p/x\n",
                "2: the proxy's address may have no path, query or fragment; the file is "
                "ignored"},
        BadFile{"ProxyWithoutEquals", "proxy http://anna:s3cret@p.example:3128/\n",
                "1: \"proxy http://p.example:3128/\" is not name=value; the file is ignored"},
        BadFile{"ProxyWithControlByte", "proxy=http://anna:s3cret@p.example:3128/\x01\n",
                "1: the value of proxy holds a control character: \"http://p.example:3128/\\x01\"; "
                "the file is ignored"},
        BadFile{"NoProxyHosts", "no-proxy=a.example;b.example\n",
                "1: no-proxy must list host names separated by commas; the file is ignored"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.what); });

class OddSettingsFile : public SettingsFile,
                        public ::testing::WithParamInterface<rq7::testing::SettingsFileRow> {};

TEST_P(OddSettingsFile, IsReadOnlyWhenAFewLinesOfText) {
    const std::string path = (folder_.Root() / "rq7-update.conf").string();
    const std::string url = "http://a.example/";
    GetParam().make(path, url);
    ClientSettings settings;
    const auto result = ReadSettingsFile(path, settings);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.problem, rq7::testing::SettingsProblem(GetParam(), path, url));
    EXPECT_EQ(settings.baseUrl, GetParam().used ? url : "");
}

INSTANTIATE_TEST_SUITE_P(Files, OddSettingsFile,
                         ::testing::ValuesIn(rq7::testing::SettingsFileRows()),
                         [](const ::testing::TestParamInfo<rq7::testing::SettingsFileRow>& info) {
                             return std::string(info.param.what);
                         });

} // namespace
