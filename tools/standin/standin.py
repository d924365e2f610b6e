#!/usr/bin/env python3
"""Local stand-in for the Ostrum service, the Veltro sign-in hosts and the release feed.

One HTTPS server answers for every host name; the end-to-end tests point those names at
127.0.0.1 and trust the certificate authority that signed --cert.
"""

import argparse
import html
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

SESSION_COOKIE = "X-VELTRO-DS-WEB-SESSION-TOKEN"
WEBAUTH_COOKIE = "X-VELTRO-WEBAUTH-TOKEN"
TOKEN_PREFIX = "standin-"
DEFAULT_USER = "standin-user"
OUTSIDE_HOST = "www.example.org"
FEED_HOST = "github.com"


class Region:
    def __init__(self, service_host, service_domain, company_host, company_domain):
        self.service_host = service_host
        self.service_domain = service_domain
        self.company_host = company_host
        self.company_domain = company_domain


GLOBAL = Region("www.ostrum.com", "ostrum.com", "login.veltro.com", "veltro.com")
CHINA = Region("www.ostrum.com.cn", "ostrum.com.cn", "login.veltro.com.cn", "veltro.com.cn")
BY_SERVICE_HOST = {r.service_host: r for r in (GLOBAL, CHINA)}
BY_COMPANY_HOST = {r.company_host: r for r in (GLOBAL, CHINA)}

DELETED = "Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"

PDF_BODY = (
    b"%PDF-1.4\n"
    b"1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    b"2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    b"3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n"
    b"trailer << /Root 1 0 R >>\n"
    b"%%EOF\n"
)
DATA_BODY = bytes(range(256)) * 4


class Tokens:
    """Tokens this run issued. Any token with our prefix also counts, because the tests
    restart the stand-in while the program keeps the cookies from the previous run."""

    def __init__(self):
        self._lock = threading.Lock()
        self._users = {}

    def issue(self, user):
        token = TOKEN_PREFIX + secrets.token_hex(16)
        with self._lock:
            self._users[token] = user
        return token

    def user(self, token):
        if not token:
            return None
        with self._lock:
            if token in self._users:
                return self._users[token]
        return DEFAULT_USER if token.startswith(TOKEN_PREFIX) else None

    def forget(self, token):
        with self._lock:
            self._users.pop(token, None)


def page(title, body, head=""):
    # The data: icon keeps browsers from asking for /favicon.ico and cluttering the log.
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<link rel=\"icon\" href=\"data:,\">"
        f"<title>{html.escape(title)}</title>{head}</head>\n<body>{body}</body></html>\n"
    )


TESSERA_CSS = """
html, body { margin: 0; padding: 0; font: 14px sans-serif; }
.vellum-toolbar { height: 48px; line-height: 48px; padding: 0 12px; background: #ff0000; color: #fff; }
#pane { position: relative; box-sizing: border-box; overflow: hidden; background: #f4f4f0; }
#state { position: absolute; left: 16px; top: 8px; margin: 0; height: 24px; line-height: 24px; }
#tests { position: absolute; left: 16px; top: 40px; width: 240px; }
#tests a, #tests button { display: block; box-sizing: border-box; width: 240px; height: 36px;
  margin: 0 0 4px 0; padding: 0 8px; line-height: 34px; font: inherit; text-align: left;
  border: 1px solid #888; background: #fff; color: #00c; text-decoration: none; cursor: pointer; }
#sign-out { position: absolute; left: 280px; top: 8px; }
#to-frames { position: absolute; left: 280px; top: 48px; }
#to-guarded { position: absolute; left: 280px; top: 88px; }
#to-strict { position: absolute; left: 280px; top: 128px; }
#signin { position: absolute; left: 16px; top: 460px; }
#pane-bottom { position: absolute; left: 0; right: 0; bottom: 0; height: 32px; line-height: 32px;
  text-align: center; background: #c00; color: #fff; }
"""
TESSERA_STYLE = "<style>" + TESSERA_CSS + "</style>"
# A page that guards unsaved work: the engine asks before leaving it.
GUARD_SCRIPT = ("<script>addEventListener('beforeunload', function (e) {"
                " e.preventDefault(); e.returnValue = ''; });</script>")
# A page policy that forbids inline styles; the page's own come from a file.
STRICT_POLICY = "style-src 'self'"
STRICT_HEAD = '<link rel="stylesheet" href="/tessera.css">'


def tessera_page(region, user, guarded=False, strict=False):
    origin = "https://" + region.service_host
    if user is None:
        state = '<p id="state">Signed out</p>'
        src = (f"https://{region.company_host}/signin?return="
               + urllib.parse.quote(origin + "/tessera", safe=""))
        account = (f'<iframe id="signin" src="{html.escape(src)}" '
                   'style="width:420px;height:260px;border:1px solid #ccc"></iframe>')
    else:
        state = f'<p id="state">Signed in as {html.escape(user)}</p>'
        account = '<a id="sign-out" href="/signout">Sign out</a>'
    links = [
        '<button id="popup-service" type="button" '
        "onclick=\"window.open(location.origin + '/tessera?from=popup')\">Pop-up on the service</button>",
        '<button id="popup-blank" type="button" '
        "onclick=\"window.open('about:blank')\">Blank pop-up</button>",
        '<button id="popup-outside" type="button" '
        f"onclick=\"window.open('https://{OUTSIDE_HOST}/outside')\">Pop-up outside</button>",
        f'<a id="link-outside" target="_blank" href="https://{OUTSIDE_HOST}/outside">Link outside</a>',
        '<a id="link-mailto" href="mailto:someone@example.org?subject=Hello&amp;attach=/etc/hostname">Mail link</a>',
        '<button id="popup-file" type="button" '
        "onclick=\"window.open('file:///etc/hostname')\">File pop-up</button>",
        '<a id="link-root" href="/">home</a>',
        '<a id="download-named" href="/files/report.pdf?name=1">Download report.pdf</a>',
        '<a id="download-unnamed" href="/files/data.bin">Download data</a>',
    ]
    if region is GLOBAL:
        links.append(f'<a id="to-china" href="https://{CHINA.service_host}/tessera">To China</a>')
        account += ('\n<a id="to-frames" href="/framed-other">Frames of the China host</a>'
                    '\n<a id="to-guarded" href="/tessera?guarded=1">Unsaved work</a>'
                    '\n<a id="to-strict" href="/tessera?strict=1">Strict style policy</a>')
    body = (
        '<header class="vellum-toolbar app"><div class="toolbar-view">Ostrum toolbar</div></header>\n'
        '<main id="pane" style="height:100vh; width:100%">\n'
        f"{state}\n<nav id=\"tests\">\n" + "\n".join(links) + "\n</nav>\n"
        f"{account}\n"
        '<div id="pane-bottom">bottom of the pane</div>\n</main>\n'
        # Two frames after the first paint the page asks for /painted: the
        # start-up benchmark times the program by it.
        "<script>requestAnimationFrame(function () { requestAnimationFrame(function () {"
        " new Image().src = '/painted'; }); });</script>"
        + (GUARD_SCRIPT if guarded else "")
    )
    return page("Tessera", body, STRICT_HEAD if strict else TESSERA_STYLE)


def gallery_page():
    """A long page of what a web app draws (text, gradients, shadows, rounded
    corners, 2D and 3D transforms, opacity, a fixed header, SVG, canvas, an
    inner scroll pane), for comparing the engine's rendering settings."""
    sections = []
    for i in range(24):
        hue = (i * 37) % 360
        sections.append(
            f'<section style="margin:16px;padding:16px;border-radius:12px;'
            f'background:linear-gradient(90deg,hsl({hue},70%,85%),hsl({(hue + 60) % 360},70%,75%));'
            f'box-shadow:0 4px 12px rgba(0,0,0,.3)">'
            f'<h2 style="margin:0 0 8px">Section {i}</h2>'
            f'<p style="margin:0">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor '
            f'incididunt ut labore et dolore magna aliqua. Line {i}.</p>'
            f'<div style="display:flex;gap:24px;margin-top:12px;align-items:center">'
            f'<div style="width:60px;height:60px;background:#36c;transform:rotate({i * 15}deg)"></div>'
            f'<div style="width:60px;height:60px;background:#c63;opacity:.5;border-radius:50%"></div>'
            f'<div style="width:60px;height:60px;background:#3a6;transform:perspective(200px) rotateY(30deg)"></div>'
            f'<svg width="60" height="60"><circle cx="30" cy="30" r="24" fill="none" stroke="#639" '
            f'stroke-width="6"/></svg>'
            f'</div></section>')
    body = (
        '<header style="position:fixed;top:0;left:0;right:0;height:40px;line-height:40px;padding:0 16px;'
        'background:rgba(20,20,60,.85);color:#fff;z-index:1">Fixed header</header>\n'
        '<div style="height:48px"></div>\n'
        '<canvas id="c" width="300" height="80" style="margin:16px"></canvas>\n'
        '<div id="inner" style="margin:16px;height:160px;overflow:auto;border:1px solid #888">'
        + "".join(f"<p style='margin:4px 8px'>Inner line {i}</p>" for i in range(40)) + "</div>\n"
        + "\n".join(sections)
        + "<script>var g=document.getElementById('c').getContext('2d');"
        "var l=g.createLinearGradient(0,0,300,0);l.addColorStop(0,'#f80');l.addColorStop(1,'#08f');"
        "g.fillStyle=l;g.fillRect(0,0,300,80);g.fillStyle='#fff';g.font='24px sans-serif';"
        "g.fillText('canvas',110,50);"
        "requestAnimationFrame(function(){requestAnimationFrame(function(){new Image().src='/painted';});});"
        "</script>"
    )
    return page("Gallery", body, "<style>body{margin:0;font:14px sans-serif;background:#fafafa}</style>")


# What a frame of the other host asks for as pop-ups, by its script alone: the
# program's reserved Close path, the other host's application page, and
# the service's host on plain http and as a local file.
FRAME_POPUPS = ["/__ostrum_win_chrome__/close", "/tessera?from=frame-popup",
                "http://www.ostrum.com/tessera?from=http-popup", "file://www.ostrum.com/etc/hostname"]


def framed_other_page(region):
    """Three frames that act once the page has loaded: one navigates itself to
    the other region's application page, one (of the other host) to the
    program's reserved Close path, and one (of the other host) asks for
    pop-ups (FRAME_POPUPS)."""
    other = "https://" + (CHINA if region is GLOBAL else GLOBAL).service_host
    to_other = urllib.parse.quote(other + "/tessera", safe="")
    to_close = urllib.parse.quote("/__ostrum_win_chrome__/close", safe="")
    popups = "&".join("open=" + urllib.parse.quote(u, safe="") for u in FRAME_POPUPS)
    body = (f'<iframe id="other" src="/later?to={to_other}" style="width:640px;height:400px"></iframe>\n'
            f'<iframe id="chrome" src="{other}/later?to={to_close}" style="width:200px;height:100px"></iframe>\n'
            f'<iframe id="popups" src="{other}/later?{popups}" style="width:200px;height:100px"></iframe>')
    return page("Frames", body)


def later_page(target, popups=()):
    """Half a second after loading: navigates itself to `target`, or asks for
    each of `popups` as a pop-up."""
    # "</" must not end the script early, so "<" goes out escaped.
    quoted = json.dumps(target).replace("<", "\\u003c")
    opens = json.dumps(list(popups)).replace("<", "\\u003c")
    act = (f"{opens}.forEach(function (u) {{ window.open(u); }});" if popups
           else f"location.href = {quoted};")
    return page("Later", f"<script>setTimeout(function () {{ {act} }}, 500);</script>")


def signin_page(return_url):
    body = (
        '<form method="post" action="/signin">'
        '<p style="position:absolute;left:8px;top:0;margin:0;line-height:32px">Veltro sign-in</p>'
        '<input type="hidden" name="return" value="' + html.escape(return_url) + '">'
        '<input id="user" name="user" value="' + DEFAULT_USER + '" '
        'style="position:absolute;left:8px;top:40px;width:200px;height:32px;box-sizing:border-box">'
        '<button id="sign-in" type="submit" '
        'style="position:absolute;left:216px;top:40px;height:32px;width:100px">Sign in</button>'
        "</form>"
    )
    return page("Sign in", body, "<style>body{margin:0;font:14px sans-serif}</style>")


def service_region_of(url):
    """The region of a service URL, or None: sign-in only ever sends people back there."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return None
    if parts.scheme != "https" or parts.port not in (None, 443):
        return None
    return BY_SERVICE_HOST.get((parts.hostname or "").lower())


def session_cookie(name, value, domain):
    return f"{name}={value}; Domain={domain}; Path=/; Secure; HttpOnly; SameSite=None"


def deleted_cookie(name, domain):
    return f"{name}=; Domain={domain}; Path=/; Secure; HttpOnly; SameSite=None; {DELETED}"


def request_cookies(header_values):
    cookies = {}
    for header in header_values:
        for item in header.split(";"):
            name, sep, value = item.strip().partition("=")
            if sep and name not in cookies:
                cookies[name] = value
    return cookies


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    timeout = 60
    # Headers and body go out in separate writes; without this, delayed ACKs cost 40 ms each.
    disable_nagle_algorithm = True

    # -- plumbing --

    def log_request(self, code="-", size="-"):
        method = getattr(self, "command", None) or "-"
        path = getattr(self, "path", None) or "-"
        host = self._host() if hasattr(self, "headers") else "-"
        user = getattr(self, "signed_in_as", None)
        who = f" user={user}" if user else ""
        if host == FEED_HOST:
            # Which program asked: the update client names its version.
            who += f" agent={self.headers.get('User-Agent', '-')}"
        self.server.log_line(f"{method} {host or '-'} {path} {int(code)}{who}")

    def log_message(self, format, *args):
        pass

    def _host(self):
        host = (self.headers.get("Host") or "").strip().lower()
        if host.startswith("["):
            return host.partition("]")[0] + "]"
        return host.partition(":")[0]

    def _send(self, status, body=b"", content_type="text/html; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _not_found(self):
        self._send(404, page("Not found", "<p>Not found</p>"))

    def _bad_request(self, why):
        self._send(400, page("Bad request", f"<p>{html.escape(why)}</p>"))

    def _redirect(self, location, headers=()):
        self._send(303, page("See other", ""), headers=[("Location", location), *headers])

    def _query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)

    def _route(self, method):
        self.signed_in_as = None
        host = self._host()
        path = urllib.parse.urlsplit(self.path).path
        if host in BY_SERVICE_HOST:
            return self._service(method, BY_SERVICE_HOST[host], path)
        if host in BY_COMPANY_HOST:
            return self._company(method, BY_COMPANY_HOST[host], path)
        if host == OUTSIDE_HOST and method == "GET" and path == "/outside":
            return self._send(200, page("Outside", "<p>Outside the service</p>"))
        if host == FEED_HOST and method == "GET":
            return self._feed(path)
        self._not_found()

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    # -- hosts --

    def _service(self, method, region, path):
        if method != "GET":
            return self._not_found()
        tokens = self.server.tokens
        token = request_cookies(self.headers.get_all("Cookie") or []).get(SESSION_COOKIE)
        if path == "/tessera":
            # A slow service keeps the program on its loading page a while,
            # long enough for a test to see it; a held one until the test lets
            # it go (or a minute has passed).
            time.sleep(float(os.environ.get("VT_STANDIN_TESSERA_DELAY", "0") or 0))
            hold = os.environ.get("VT_STANDIN_TESSERA_HOLD")
            deadline = time.monotonic() + 60
            while hold and not os.path.exists(hold) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.signed_in_as = tokens.user(token)
            query = self._query()
            strict = "strict" in query
            return self._send(200, tessera_page(region, self.signed_in_as, "guarded" in query, strict),
                              headers=[("Content-Security-Policy", STRICT_POLICY)] if strict else ())
        if path == "/tessera.css":
            return self._send(200, TESSERA_CSS + "#pane { height: 100vh; width: 100%; }\n", "text/css; charset=utf-8")
        if path == "/":
            return self._send(200, page("Ostrum", "<p>Ostrum home</p>"))
        if path == "/gallery":
            return self._send(200, gallery_page())
        if path == "/framed-other":
            return self._send(200, framed_other_page(region))
        if path == "/later":
            query = self._query()
            return self._send(200, later_page(query.get("to", ["/"])[0], query.get("open", [])))
        if path == "/auth/callback":
            query = self._query()
            given = query.get("token", [""])[0]
            return_url = query.get("return", [""])[0]
            if tokens.user(given) is None:
                return self._bad_request("unknown token")
            if service_region_of(return_url) is None:
                return self._bad_request("return must be a service page")
            # "</" must not end the script early, so "<" goes out escaped.
            target = json.dumps(return_url).replace("<", "\\u003c")
            body = page("Signing in", "<p>Signing in…</p>"
                        f"<script>window.top.location.href = {target};</script>")
            return self._send(200, body, headers=[
                ("Set-Cookie", session_cookie(SESSION_COOKIE, given, region.service_domain))])
        if path == "/signout":
            if token:
                tokens.forget(token)
            # The company's cookie can only be deleted by the company's host: the
            # sign-out passes there on its way back to the application page.
            back = urllib.parse.urlencode({"return": f"https://{region.service_host}/tessera"})
            return self._redirect(f"https://{region.company_host}/signout?{back}", headers=[
                ("Set-Cookie", deleted_cookie(SESSION_COOKIE, region.service_domain)),
            ])
        if path == "/files/report.pdf":
            return self._send(200, PDF_BODY, "application/pdf", headers=[
                ("Content-Disposition", 'attachment; filename="report.pdf"')])
        if path == "/painted":
            return self._send(200, b"", "text/plain; charset=utf-8")
        if path == "/files/data.bin":
            return self._send(200, DATA_BODY, "application/octet-stream")
        self._not_found()

    def _company(self, method, region, path):
        if path == "/signout" and method == "GET":
            return_url = self._query().get("return", [""])[0]
            if service_region_of(return_url) is None:
                return self._bad_request("return must be a service page")
            return self._redirect(return_url, headers=[
                ("Set-Cookie", deleted_cookie(WEBAUTH_COOKIE, region.company_domain))])
        if path != "/signin":
            return self._not_found()
        if method == "GET":
            return self._send(200, signin_page(self._query().get("return", [""])[0]))
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > 65536:
            return self._bad_request("missing or oversized form")
        form = urllib.parse.parse_qs(self.rfile.read(int(length)).decode("utf-8", "replace"))
        user = form.get("user", [""])[0].strip() or DEFAULT_USER
        return_url = form.get("return", [""])[0]
        if service_region_of(return_url) is None:
            return self._bad_request("return must be a service page")
        token = self.server.tokens.issue(user)
        callback = (f"https://{region.service_host}/auth/callback?"
                    + urllib.parse.urlencode({"token": token, "return": return_url}))
        self._redirect(callback, headers=[
            ("Set-Cookie", session_cookie(WEBAUTH_COOKIE, token, region.company_domain))])

    def _feed(self, path):
        name = urllib.parse.unquote(path.rsplit("/", 1)[-1])
        feed_dir = self.server.feed_dir
        if not name or "/" in name or "\\" in name or ".." in name or "\0" in name:
            return self._bad_request("bad file name")
        if feed_dir is None:
            return self._not_found()
        file_path = os.path.join(feed_dir, name)
        try:
            with open(file_path, "rb") as f:
                body = f.read()
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return self._not_found()
        kind = "application/json" if name.endswith(".json") else "application/octet-stream"
        self._send(200, body, kind)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, tls, log_path, feed_dir):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.tls = tls
        self.tokens = Tokens()
        self.feed_dir = feed_dir
        self._log = open(log_path, "a", encoding="utf-8") if log_path else None
        self._log_lock = threading.Lock()
        super().__init__(address, Handler)

    def log_line(self, line):
        if self._log is None:
            return
        with self._log_lock:
            self._log.write(line + "\n")
            self._log.flush()

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a client that stalls
        # or rejects our certificate cannot hold up accept().
        request.settimeout(Handler.timeout)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, ConnectionError, socket.timeout):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def server_close(self):
        super().server_close()
        if self._log is not None:
            self._log.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--log")
    parser.add_argument("--feed-dir")
    args = parser.parse_args(argv)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)

    server = Server((args.bind, args.port), tls, args.log, args.feed_dir)

    def stop(*_):
        # shutdown() waits for serve_forever(), which runs on this very thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, stop)
    # Port 0 picks a free port; callers read the real one from this line.
    print(f"standin: listening on {args.bind}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
