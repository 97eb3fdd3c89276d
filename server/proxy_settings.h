// The way to the server: straight to it (the default, whatever the environment says), through
// a proxy the user names (http, https, socks5, socks5h; "user:password@" allowed), or through
// the proxies the environment names (proxy=environment). A password is kept apart from the
// address from the start: it goes to curl on its own and never into a text.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

namespace rq7 {

// "environment": the proxies come from http_proxy, https_proxy and no_proxy.
inline constexpr const char* kProxyFromEnvironment = "environment";

// Why value cannot be a proxy (a proxy's address or "environment"), or why hosts cannot be
// the hosts to reach directly; empty when it can. The texts never repeat the value, which
// may hold a password.
std::string ProxyProblem(const std::string& value);
std::string NoProxyProblem(const std::string& hosts);

// text with every "scheme://user:password@" shortened to "scheme://", for a text that
// repeats what a user wrote.
std::string WithoutCredentials(const std::string& text);

// The proxies of a client, resolved once when it opens. Empty addresses: straight to the
// server.
struct ProxySettings {
    std::string forHttp;  // for http:// addresses, credentials included
    std::string forHttps; // for https:// addresses
    std::string noProxy;  // hosts reached directly, as curl's no_proxy takes them
    // Why the environment's proxy cannot be used (the variable's name, never its value);
    // every request then fails with ProxyInvalid.
    std::string problem;
};

// How a variable of the environment is read; tests hand in their own.
using EnvironmentLookup = std::function<const char*(const char*)>;
const char* ProcessEnvironment(const char* name);

// proxy and noProxy as the user gave them (both already judged by the problems above):
// empty proxy for none, kProxyFromEnvironment, or an address. The environment is read as
// curl reads it: http_proxy (lower case only), https_proxy or HTTPS_PROXY, then all_proxy or
// ALL_PROXY for either; no_proxy or NO_PROXY, joined with the noProxy given.
ProxySettings ResolveProxy(const std::string& proxy, const std::string& noProxy,
                           const EnvironmentLookup& environment = ProcessEnvironment);

// The way of one request.
struct ProxyRoute {
    std::string address;  // the proxy without credentials; empty: straight to the server
    std::string user;     // decoded from the address's "user:password@"
    std::string password; // never shown
    std::string noProxy;
    // The proxy as messages name it ("http://p:3128/"), empty when the request goes
    // straight to its server (no proxy, or its host is one of noProxy).
    std::string shown;
    bool credentials = false;       // a user name was given
    bool socksResolvesHere = false; // socks5: the server's name is looked up on this computer
    bool Direct() const { return address.empty(); }
};

ProxyRoute RouteFor(const ProxySettings& settings, const std::string& url);

// Sets every proxy option of easy for route, each with its reason; false when one did not
// take (curl's default would then be in force, such as a proxy from the environment).
bool ApplyProxy(CURL* easy, const ProxyRoute& route);

} // namespace rq7
