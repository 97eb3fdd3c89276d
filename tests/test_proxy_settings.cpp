// The proxy settings without a proxy: which values are refused (never repeating a password),
// how the environment is read as curl reads it, which way each request takes, and which of
// curl's failures are the proxy's own.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "curl_failure.h"
#include "proxy_settings.h"

namespace {

using rq7::DownloadFailure;
using rq7::ProxyFacts;

struct ValueRow {
    const char* value;
    const char* problem; // empty: usable
};

TEST(ProxySettings, JudgesEachValueWithoutRepeatingIt) {
    const ValueRow rows[] = {
        {"environment", ""},
        {"http://proxy.example:3128", ""},
        {"http://proxy.example:3128/", ""},
        {"HTTPS://proxy.example", ""},
        {"socks5://127.0.0.1:1080", ""},
        {"socks5h://[::1]:1080", ""},
        {"http://anna:s3cret@proxy.example:3128/", ""},
        {"http://anna:p%40ss@proxy.example:3128/", ""},
        {"http://anna@proxy.example:3128/", ""},
        {"proxy.example:3128", "the proxy must be an http://, https://, socks5:// or socks5h:// "
                               "address, or \"environment\""},
        {"ftp://anna:s3cret@proxy.example/", "the proxy must be an http://, https://, socks5:// "
                                             "or socks5h:// address, or \"environment\""},
        {"socks4://proxy.example/", "the proxy must be an http://, https://, socks5:// or "
                                    "socks5h:// address, or \"environment\""},
        {"http://anna:s3cret@proxy.example:3128/path",
         "the proxy's address may have no path, query or fragment"},
        {"http://proxy.example/?x", "the proxy's address may have no path, query or fragment"},
        {"http://anna:s3cret@", "the proxy's address names no host"},
        {"http://:3128", "the proxy's address names no host"},
        {"http://anna:s3cret@proxy.example:99999", "the proxy's port must be a number from 1 to "
                                                   "65535"},
        {"http://proxy.example:", "the proxy's port must be a number from 1 to 65535"},
        {"http://proxy.example:0", "the proxy's port must be a number from 1 to 65535"},
        {"http://proxy.example:31x8", "the proxy's port must be a number from 1 to 65535"},
        {"http://prox y.example", "the proxy's host is not a valid host name"},
        {"http://[::1", "the proxy's address names no host"},
        {"http://anna:s3%2@proxy.example", "the proxy's user name or password has a bad %-escape"},
        {"http://anna:s3 cret@proxy.example", "the proxy's user name or password has a blank or "
                                              "control character (write it %-escaped)"},
        {"http://:s3cret@proxy.example", "the proxy's address has a password without a user "
                                         "name"},
    };
    for (const ValueRow& row : rows) {
        const std::string problem = rq7::ProxyProblem(row.value);
        EXPECT_EQ(problem, row.problem) << row.value;
        EXPECT_EQ(problem.find("s3"), std::string::npos) << row.value;
    }
    EXPECT_EQ(rq7::NoProxyProblem("localhost, .example.org,10.0.0.1,[::1],*"), "");
    EXPECT_EQ(rq7::NoProxyProblem("a.example;b.example"),
              "no-proxy must list host names separated by commas");
}

TEST(ProxySettings, CredentialsAreCutFromARepeatedText) {
    EXPECT_EQ(rq7::WithoutCredentials("proxy http://anna:s3cret@p:3128/ and https://b@q/x"),
              "proxy http://p:3128/ and https://q/x");
    EXPECT_EQ(rq7::WithoutCredentials("http://p:3128/a@b"), "http://p:3128/a@b");
    EXPECT_EQ(rq7::WithoutCredentials("no address"), "no address");
}

// The environment of one case.
struct Environment {
    std::map<std::string, std::string> values;
    rq7::EnvironmentLookup Lookup() const {
        return [this](const char* name) -> const char* {
            const auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

struct ResolveRow {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* noProxy; // as given
    const char* forHttp;
    const char* forHttps;
    const char* noProxyUsed;
    const char* problem;
};

TEST(ProxySettings, TheEnvironmentIsReadAsCurlReadsIt) {
    const ResolveRow rows[] = {
        {"nothing set", {}, "", "", "", "", ""},
        {"lower case for both",
         {{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}, {"no_proxy", "local"}},
         "",
         "http://a:1",
         "http://b:2",
         "local",
         ""},
        // An upper-case HTTP_PROXY can come from a request's "Proxy:" header under CGI.
        {"upper case",
         {{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}, {"NO_PROXY", "local"}},
         "",
         "",
         "http://b:2",
         "local",
         ""},
        {"all_proxy for both",
         {{"ALL_PROXY", "socks5h://s:1080"}},
         "",
         "socks5h://s:1080",
         "socks5h://s:1080",
         "",
         ""},
        {"lower case first",
         {{"https_proxy", "http://l:1"},
          {"HTTPS_PROXY", "http://u:2"},
          {"no_proxy", "l"},
          {"NO_PROXY", "u"}},
         "",
         "",
         "http://l:1",
         "l",
         ""},
        {"empty means unset",
         {{"http_proxy", ""}, {"all_proxy", "http://all:1"}},
         "",
         "http://all:1",
         "http://all:1",
         "",
         ""},
        {"no scheme is http",
         {{"http_proxy", "anna:s3cret@p:3128"}},
         "",
         "http://anna:s3cret@p:3128",
         "",
         "",
         ""},
        {"given hosts come first",
         {{"http_proxy", "http://a:1"}, {"no_proxy", "env.example"}},
         "given.example",
         "http://a:1",
         "",
         "given.example,env.example",
         ""},
        {"a bad one is named, its value not",
         {{"http_proxy", "http://a:1"}, {"https_proxy", "ftp://anna:s3cret@p/"}},
         "",
         "http://a:1",
         "ftp://anna:s3cret@p/",
         "",
         "https_proxy: the proxy must be an http://, https://, socks5:// or socks5h:// address, "
         "or \"environment\""},
        {"bad hosts",
         {{"http_proxy", "http://a:1"}, {"no_proxy", "a;b"}},
         "",
         "http://a:1",
         "",
         "a;b",
         "no_proxy: no-proxy must list host names separated by commas"},
    };
    for (const ResolveRow& row : rows) {
        const Environment environment{row.environment};
        const rq7::ProxySettings settings =
            rq7::ResolveProxy("environment", row.noProxy, environment.Lookup());
        EXPECT_EQ(settings.forHttp, row.forHttp) << row.what;
        EXPECT_EQ(settings.forHttps, row.forHttps) << row.what;
        EXPECT_EQ(settings.noProxy, row.noProxyUsed) << row.what;
        EXPECT_EQ(settings.problem, row.problem) << row.what;
    }
    // Without "environment" the environment is never read.
    const Environment set{{{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:1"}}};
    const rq7::ProxySettings direct = rq7::ResolveProxy("", "", set.Lookup());
    EXPECT_EQ(direct.forHttp + direct.forHttps + direct.noProxy + direct.problem, "");
    const rq7::ProxySettings given =
        rq7::ResolveProxy("socks5://s:1080", "x.example", set.Lookup());
    EXPECT_EQ(given.forHttp, "socks5://s:1080");
    EXPECT_EQ(given.forHttps, "socks5://s:1080");
    EXPECT_EQ(given.noProxy, "x.example");
}

struct RouteRow {
    const char* url;
    const char* address; // for curl, without credentials
    const char* shown;
};

TEST(ProxySettings, EachRequestTakesItsWay) {
    rq7::ProxySettings settings;
    settings.forHttp = "HTTP://anna:p%40ss@p.example:3128/";
    settings.forHttps = "socks5://s.example:1080";
    settings.noProxy = " .local.example , 10.1.2.3,[::1]";
    const RouteRow rows[] = {
        {"http://update.example/DATA/FILELIST.TXT", "http://p.example:3128",
         "http://p.example:3128/"},
        {"https://update.example/x", "socks5://s.example:1080", "socks5://s.example:1080/"},
        // The hosts reached directly: curl is still told of the proxy and of the list.
        {"http://local.example/x", "http://p.example:3128", ""},
        {"http://mirror.LOCAL.example:8080/x", "http://p.example:3128", ""},
        {"http://notlocal.example/x", "http://p.example:3128", "http://p.example:3128/"},
        {"http://10.1.2.3/x", "http://p.example:3128", ""},
        {"http://[::1]:8080/x", "http://p.example:3128", ""},
        {"http://user@10.1.2.3:80/x", "http://p.example:3128", ""},
    };
    for (const RouteRow& row : rows) {
        const rq7::ProxyRoute route = rq7::RouteFor(settings, row.url);
        EXPECT_EQ(route.address, row.address) << row.url;
        EXPECT_EQ(route.shown, row.shown) << row.url;
    }
    const rq7::ProxyRoute http = rq7::RouteFor(settings, "http://update.example/");
    EXPECT_TRUE(http.credentials);
    EXPECT_EQ(http.user, "anna");
    EXPECT_EQ(http.password, "p@ss") << "decoded, as a proxy expects it";
    EXPECT_FALSE(http.socksResolvesHere);
    EXPECT_TRUE(rq7::RouteFor(settings, "https://update.example/").socksResolvesHere);

    rq7::ProxySettings everything = settings;
    everything.noProxy = "*";
    EXPECT_EQ(rq7::RouteFor(everything, "http://update.example/").shown, "");
    const rq7::ProxyRoute none = rq7::RouteFor({}, "http://update.example/");
    EXPECT_TRUE(none.Direct());
    EXPECT_EQ(none.shown, "");
}

struct ProxyFailureRow {
    const char* what;
    DownloadFailure judged; // before the proxy is looked at
    CURLcode code;
    long httpStatus;
    ProxyFacts facts;
    DownloadFailure expected;
};

TEST(ProxySettings, TheProxysOwnFailuresAreTold) {
    const ProxyFacts used{true, false, false, 0};
    const ProxyFacts withLogin{true, true, false, 0};
    const ProxyFacts socks5{true, false, true, 0};
    const ProxyFacts connect407{true, false, false, 407};
    const ProxyFacts connect401Login{true, true, false, 401};
    const ProxyFacts connect502{true, false, false, 502};
    const ProxyFacts connect200{true, false, false, 200};
    const ProxyFailureRow rows[] = {
        {"refused", DownloadFailure::Unreachable, CURLE_COULDNT_CONNECT, 0, used,
         DownloadFailure::ProxyRefused},
        {"name unknown", DownloadFailure::Unreachable, CURLE_COULDNT_RESOLVE_PROXY, 0, used,
         DownloadFailure::ProxyUnreachable},
        {"socks5h name unknown", DownloadFailure::Unreachable, CURLE_COULDNT_RESOLVE_HOST, 0, used,
         DownloadFailure::ProxyUnreachable},
        {"socks5 looks the server up here", DownloadFailure::Unreachable,
         CURLE_COULDNT_RESOLVE_HOST, 0, socks5, DownloadFailure::Unreachable},
        {"no answer in time", DownloadFailure::Unreachable, CURLE_OPERATION_TIMEDOUT, 0, used,
         DownloadFailure::ProxyUnreachable},
        {"a stall after the answer stays", DownloadFailure::Stalled, CURLE_OPERATION_TIMEDOUT, 0,
         used, DownloadFailure::Stalled},
        {"407 to a plain request", DownloadFailure::HttpStatus, CURLE_WRITE_ERROR, 407, used,
         DownloadFailure::ProxyLoginNeeded},
        {"407 to a login", DownloadFailure::HttpStatus, CURLE_OK, 407, withLogin,
         DownloadFailure::ProxyLoginFailed},
        {"407 to CONNECT", DownloadFailure::BrokeOff, CURLE_RECV_ERROR, 0, connect407,
         DownloadFailure::ProxyLoginNeeded},
        {"401 to CONNECT with a login", DownloadFailure::BrokeOff, CURLE_RECV_ERROR, 0,
         connect401Login, DownloadFailure::ProxyLoginFailed},
        {"CONNECT refused", DownloadFailure::BrokeOff, CURLE_RECV_ERROR, 0, connect502,
         DownloadFailure::ProxyFailed},
        {"SOCKS failure", DownloadFailure::BrokeOff, CURLE_PROXY, 0, used,
         DownloadFailure::ProxyFailed},
        // What the server said through the tunnel stays the server's.
        {"the server's 404", DownloadFailure::HttpStatus, CURLE_OK, 404, connect200,
         DownloadFailure::HttpStatus},
        {"the server's 401", DownloadFailure::HttpStatus, CURLE_OK, 401, withLogin,
         DownloadFailure::HttpStatus},
        {"a break after the tunnel", DownloadFailure::BrokeOff, CURLE_PARTIAL_FILE, 0, connect200,
         DownloadFailure::BrokeOff},
        {"done", DownloadFailure::None, CURLE_OK, 200, connect200, DownloadFailure::None},
        {"straight to the server", DownloadFailure::Unreachable, CURLE_COULDNT_CONNECT, 0,
         ProxyFacts{}, DownloadFailure::Unreachable},
        {"a 407 without a proxy", DownloadFailure::HttpStatus, CURLE_OK, 407, ProxyFacts{},
         DownloadFailure::HttpStatus},
    };
    for (const ProxyFailureRow& row : rows) {
        EXPECT_EQ(rq7::ThroughProxy(row.judged, row.code, row.httpStatus, row.facts), row.expected)
            << row.what;
    }
    EXPECT_TRUE(rq7::IsRetryable(DownloadFailure::ProxyRefused));
    EXPECT_FALSE(rq7::IsRetryable(DownloadFailure::ProxyLoginNeeded));
    EXPECT_FALSE(rq7::IsRetryable(DownloadFailure::ProxyInvalid));
}

} // namespace
