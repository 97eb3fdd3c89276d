#include "proxy_settings.h"

#include <algorithm>
#include <cstdlib>

namespace rq7 {

namespace {

constexpr const char* kSchemeProblem =
    "the proxy must be an http://, https://, socks5:// or socks5h:// address, or \"environment\"";

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%40" and the like, as a URL carries a user name or password; false on a bad escape.
bool PercentDecoded(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
            return false;
        }
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return true;
}

// A proxy's address taken apart.
struct ProxyAddress {
    std::string scheme;   // lower case
    std::string hostPort; // as given
    std::string user;     // decoded
    std::string password; // decoded
    bool credentials = false;
};

// The address in value, or the problem with it (which never repeats the value).
std::string Parse(const std::string& value, ProxyAddress& out) {
    const auto separator = value.find("://");
    if (separator == std::string::npos) {
        return kSchemeProblem;
    }
    out.scheme = LowerCase(value.substr(0, separator));
    if (out.scheme != "http" && out.scheme != "https" && out.scheme != "socks5" &&
        out.scheme != "socks5h") {
        return kSchemeProblem;
    }
    const auto start = separator + 3;
    const auto end = value.find_first_of("/?#", start);
    if (end != std::string::npos && value.substr(end) != "/") {
        return "the proxy's address may have no path, query or fragment";
    }
    const std::string authority = value.substr(start, end == std::string::npos ? end : end - start);
    const auto at = authority.rfind('@');
    out.hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        for (const char c : userinfo) {
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
                return "the proxy's user name or password has a blank or control character "
                       "(write it %-escaped)";
            }
        }
        const auto colon = userinfo.find(':');
        if (!PercentDecoded(userinfo.substr(0, colon), out.user) ||
            !PercentDecoded(colon == std::string::npos ? "" : userinfo.substr(colon + 1),
                            out.password)) {
            return "the proxy's user name or password has a bad %-escape";
        }
        out.credentials = !out.user.empty();
        if (!out.credentials) {
            return "the proxy's address has a password without a user name";
        }
    }
    std::string host = out.hostPort;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos || close == 1) {
            return "the proxy's address names no host";
        }
        for (std::size_t i = 1; i < close; ++i) {
            if (HexValue(host[i]) < 0 && host[i] != ':' && host[i] != '.') {
                return "the proxy's host is not a valid address";
            }
        }
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return "the proxy's host is not a valid address";
        }
        // A ":" without digits stays ":", judged below as a port that is no number.
        port = rest.size() <= 1 ? rest : rest.substr(1);
        host = host.substr(1, close - 1);
    } else {
        const auto colon = host.rfind(':');
        if (colon != std::string::npos) {
            port = colon + 1 == host.size() ? ":" : host.substr(colon + 1);
            host.erase(colon);
        }
        if (host.empty()) {
            return "the proxy's address names no host";
        }
        for (const char c : host) {
            if (!IsHostChar(c)) {
                return "the proxy's host is not a valid host name";
            }
        }
    }
    if (!port.empty()) {
        long number = 0;
        for (const char c : port) {
            number = c >= '0' && c <= '9' && number <= 65535 ? number * 10 + (c - '0') : 65536;
        }
        if (port.size() > 5 || number < 1 || number > 65535) {
            return "the proxy's port must be a number from 1 to 65535";
        }
    }
    return {};
}

// The request's host, lower case, without user, port or brackets.
std::string HostOf(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) {
        return {};
    }
    const auto start = separator + 3;
    const auto end = url.find_first_of("/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? end : end - start);
    if (const auto at = host.rfind('@'); at != std::string::npos) {
        host.erase(0, at + 1);
    }
    if (!host.empty() && host[0] == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? host.npos : host.find(']') - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host.erase(colon);
    }
    return LowerCase(host);
}

// Whether host is one of the hosts reached directly, as curl matches them: "*" is every
// host; an entry is that host and every host below it (a leading "." says the same).
bool Bypassed(const std::string& noProxy, const std::string& host) {
    std::size_t at = 0;
    while (at < noProxy.size()) {
        const auto end = noProxy.find(',', at);
        std::string entry = noProxy.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? noProxy.size() : end + 1;
        const auto first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        entry = LowerCase(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
        if (entry == "*") {
            return true;
        }
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        while (!entry.empty() && entry[0] == '.') {
            entry.erase(0, 1);
        }
        if (entry.empty()) {
            continue;
        }
        if (host == entry || (host.size() > entry.size() &&
                              host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                              host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// The first variable of names that is set and not empty; its name goes to *which.
std::string FirstSet(const EnvironmentLookup& environment, std::initializer_list<const char*> names,
                     const char** which) {
    for (const char* name : names) {
        const char* value = environment(name);
        if (value != nullptr && value[0] != '\0') {
            *which = name;
            return value;
        }
    }
    return {};
}

} // namespace

std::string ProxyProblem(const std::string& value) {
    if (value == kProxyFromEnvironment) {
        return {};
    }
    ProxyAddress address;
    return Parse(value, address);
}

std::string NoProxyProblem(const std::string& hosts) {
    for (const char c : hosts) {
        if (!IsHostChar(c) && c != ',' && c != ' ' && c != '\t' && c != '*' && c != ':' &&
            c != '[' && c != ']' && c != '/') {
            return "no-proxy must list host names separated by commas";
        }
    }
    return {};
}

std::string WithoutCredentials(const std::string& text) {
    std::string out = text;
    for (auto scheme = out.find("://"); scheme != std::string::npos;
         scheme = out.find("://", scheme + 3)) {
        const auto start = scheme + 3;
        const auto end = std::min(out.find_first_of("/?# \t", start), out.size());
        const auto at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            out.erase(start, at + 1 - start);
        }
    }
    return out;
}

const char* ProcessEnvironment(const char* name) {
    return std::getenv(name);
}

ProxySettings ResolveProxy(const std::string& proxy, const std::string& noProxy,
                           const EnvironmentLookup& environment) {
    ProxySettings settings;
    if (proxy.empty()) {
        return settings;
    }
    settings.noProxy = noProxy;
    if (proxy != kProxyFromEnvironment) {
        settings.forHttp = proxy;
        settings.forHttps = proxy;
        return settings;
    }
    // curl reads HTTP_PROXY in upper case for no address: a web server's CGI programs get a
    // request's "Proxy:" header under that name.
    const char* httpName = nullptr;
    const char* httpsName = nullptr;
    settings.forHttp = FirstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"}, &httpName);
    settings.forHttps =
        FirstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &httpsName);
    const char* noProxyName = nullptr;
    const std::string fromEnvironment =
        FirstSet(environment, {"no_proxy", "NO_PROXY"}, &noProxyName);
    if (!fromEnvironment.empty()) {
        settings.noProxy = noProxy.empty() ? fromEnvironment : noProxy + "," + fromEnvironment;
    }
    const auto judge = [&settings](std::string& value, const char* name) {
        if (value.empty()) {
            return;
        }
        if (value.find("://") == std::string::npos) {
            value = "http://" + value; // as curl takes "host:port"
        }
        if (const std::string problem = ProxyProblem(value);
            !problem.empty() && settings.problem.empty()) {
            settings.problem = std::string(name) + ": " + problem;
        }
    };
    judge(settings.forHttp, httpName);
    judge(settings.forHttps, httpsName);
    if (settings.problem.empty() && noProxyName != nullptr) {
        if (const std::string problem = NoProxyProblem(fromEnvironment); !problem.empty()) {
            settings.problem = std::string(noProxyName) + ": " + problem;
        }
    }
    return settings;
}

ProxyRoute RouteFor(const ProxySettings& settings, const std::string& url) {
    ProxyRoute route;
    const bool https = LowerCase(url.substr(0, 6)) == "https:";
    const std::string& proxy = https ? settings.forHttps : settings.forHttp;
    ProxyAddress address;
    if (proxy.empty() || !Parse(proxy, address).empty()) {
        return route;
    }
    route.address = address.scheme + "://" + address.hostPort;
    route.user = address.user;
    route.password = address.password;
    route.credentials = address.credentials;
    route.socksResolvesHere = address.scheme == "socks5";
    route.noProxy = settings.noProxy;
    if (!Bypassed(settings.noProxy, HostOf(url))) {
        route.shown = route.address + "/";
    }
    return route;
}

bool ApplyProxy(CURL* easy, const ProxyRoute& route) {
    bool set = true;
    const auto option = [&set](CURLcode result) { set = set && result == CURLE_OK; };
    // Straight to the server unless a proxy was asked for: an empty proxy also keeps curl
    // from taking one from the environment (http_proxy, https_proxy, all_proxy).
    option(curl_easy_setopt(easy, CURLOPT_PROXY, route.address.c_str()));
    // The hosts the user lists are reached directly; "" also keeps the environment's no_proxy
    // out, "*" every host out of a proxy.
    option(curl_easy_setopt(easy, CURLOPT_NOPROXY, route.Direct() ? "*" : route.noProxy.c_str()));
    // The credentials go apart from the address, decoded: curl never holds them in an
    // address it could show.
    option(curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME,
                            route.credentials ? route.user.c_str() : nullptr));
    option(curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                            route.credentials ? route.password.c_str() : nullptr));
    // Basic, sent with the first request: what proxies that ask for a password speak, without
    // a round trip per connection to find out. A plain http proxy sees it readable on the
    // way; an https proxy's connection protects it.
    option(curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
    // A plain http address is asked of an http proxy as a plain request, which every proxy
    // serves; an https address is tunnelled (CONNECT) in any case, so its certificate is
    // still the server's.
    option(curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 0L));
    // The proxy's answer to CONNECT is not the server's: the header callback sees only the
    // server's responses.
    option(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // An https proxy's certificate is checked as a server's is, host name included.
    option(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
    return set;
}

} // namespace rq7
