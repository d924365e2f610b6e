#!/usr/bin/env python3
"""Drives the stand-in over verified TLS, the way the program's browser would."""

import http.client
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin.py")
HOSTS = ["www.ostrum.com", "www.ostrum.com.cn", "login.veltro.com", "login.veltro.com.cn",
         "www.example.org", "github.com"]
# service host, service domain, company host, company domain
REGIONS = [
    ("www.ostrum.com", "ostrum.com", "login.veltro.com", "veltro.com"),
    ("www.ostrum.com.cn", "ostrum.com.cn", "login.veltro.com.cn", "veltro.com.cn"),
]
SESSION = "X-VELTRO-DS-WEB-SESSION-TOKEN"
WEBAUTH = "X-VELTRO-WEBAUTH-TOKEN"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(d):
    """A throwaway CA and a server certificate for every host name the stand-in answers."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=standin test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("req", *ec, "-keyout", "key.pem", "-out", "server.csr",
            "-subj", "/CN=" + HOSTS[0], cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in HOSTS) + "\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "server.ext", cwd=d)
    return [os.path.join(d, n) for n in ("ca.pem", "cert.pem", "key.pem")]


def start_standin(cert, key, *extra):
    proc = subprocess.Popen(
        [sys.executable, STANDIN, "--cert", cert, "--key", key, "--bind", "127.0.0.1",
         "--port", "0", *extra],
        stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 15)
    line = proc.stdout.readline() if ready else ""
    if not line.startswith("standin: listening on 127.0.0.1:"):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"stand-in did not start: {line!r}")
    return proc, int(line.rsplit(":", 1)[1])


def parse_set_cookie(header):
    first, *attrs = [p.strip() for p in header.split(";")]
    name, _, value = first.partition("=")
    options = {}
    for a in attrs:
        k, _, v = a.partition("=")
        options[k.lower()] = v
    return name, value, options


class Response:
    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.msg
        self.body = resp.read()
        self.text = self.body.decode("utf-8", "replace")
        self.cookies = {}
        for h in resp.msg.get_all("Set-Cookie") or []:
            name, value, options = parse_set_cookie(h)
            self.cookies[name] = (value, options)


class StandinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.ca, cls.cert, cls.key = make_certificates(d)
        cls.feed = os.path.join(d, "feed")
        os.mkdir(cls.feed)
        with open(os.path.join(cls.feed, "latest.json"), "w") as f:
            f.write('{"version": "9.9.9"}')
        with open(os.path.join(cls.feed, "app.tar.gz"), "wb") as f:
            f.write(b"\x1f\x8b archive")
        with open(os.path.join(d, "secret.json"), "w") as f:
            f.write("secret")
        cls.log = os.path.join(d, "requests.log")
        cls.proc, cls.port = start_standin(cls.cert, cls.key, "--log", cls.log,
                                           "--feed-dir", cls.feed)
        cls.tls = ssl.create_default_context(cafile=cls.ca)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        cls.tmp.cleanup()

    def request(self, host, path, method="GET", body=None, cookies=None, port=None,
                host_header=None):
        port = port or self.port
        tls = self.tls

        class Connection(http.client.HTTPSConnection):
            # Verify the certificate for the host name while talking to loopback.
            def connect(self):
                sock = socket.create_connection(("127.0.0.1", port), self.timeout)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sock = tls.wrap_socket(sock, server_hostname=self.host)

        conn = Connection(host, port, timeout=10)
        headers = {"Host": host_header} if host_header else {}
        if cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        if body is not None:
            body = urllib.parse.urlencode(body)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = Response(conn.getresponse())
        finally:
            conn.close()
        self.assertEqual(resp.headers.get("Content-Length"), str(len(resp.body)),
                         f"{method} {host}{path}")
        return resp

    def assertSessionCookie(self, resp, name, domain):
        self.assertIn(name, resp.cookies)
        value, options = resp.cookies[name]
        self.assertEqual(options.get("domain"), domain)
        self.assertEqual(options.get("path"), "/")
        self.assertEqual(options.get("samesite"), "None")
        self.assertIn("secure", options)
        self.assertIn("httponly", options)
        self.assertNotIn("expires", options)
        self.assertNotIn("max-age", options)
        return value

    def test_sign_in_and_out_in_both_regions(self):
        for service, service_domain, company, company_domain in REGIONS:
            with self.subTest(service=service):
                tessera = f"https://{service}/tessera"
                resp = self.request(service, "/tessera")
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.headers.get_content_type(), "text/html")
                self.assertIn('<p id="state">Signed out</p>', resp.text)
                self.assertIn(f'src="https://{company}/signin?return='
                              + urllib.parse.quote(tessera, safe="") + '"', resp.text)
                self.assertIn('<header class="vellum-toolbar app">', resp.text)
                self.assertIn('<div id="pane-bottom">bottom of the pane</div>', resp.text)
                self.assertEqual('id="to-china"' in resp.text, service == "www.ostrum.com")
                self.assertNotIn('id="sign-out"', resp.text)

                form = self.request(company, "/signin?return=" + urllib.parse.quote(tessera))
                self.assertEqual(form.status, 200)
                self.assertIn('id="sign-in"', form.text)
                self.assertIn(f'name="return" value="{tessera}"', form.text)

                resp = self.request(company, "/signin", "POST",
                                    {"user": "standin-user", "return": tessera})
                self.assertEqual(resp.status, 303)
                token = self.assertSessionCookie(resp, WEBAUTH, company_domain)
                self.assertTrue(token.startswith("standin-"))
                callback = urllib.parse.urlsplit(resp.headers["Location"])
                self.assertEqual((callback.scheme, callback.hostname, callback.path),
                                 ("https", service, "/auth/callback"))
                self.assertEqual(urllib.parse.parse_qs(callback.query),
                                 {"token": [token], "return": [tessera]})

                resp = self.request(service, "/auth/callback?" + callback.query)
                self.assertEqual(resp.status, 200)
                self.assertEqual(self.assertSessionCookie(resp, SESSION, service_domain), token)
                self.assertIn(f'window.top.location.href = "{tessera}"', resp.text)

                resp = self.request(service, "/tessera", cookies={SESSION: token})
                self.assertIn('<p id="state">Signed in as standin-user</p>', resp.text)
                self.assertIn('<a id="sign-out" href="/signout">', resp.text)
                self.assertNotIn('id="signin"', resp.text)

                # Sign-out: the service deletes its cookie, then the company host its own.
                resp = self.request(service, "/signout", cookies={SESSION: token})
                self.assertEqual(resp.status, 303)
                back = urllib.parse.urlsplit(resp.headers["Location"])
                self.assertEqual((back.hostname, back.path), (company, "/signout"))
                deleted = [(SESSION, service_domain, resp)]
                resp = self.request(company, "/signout?" + back.query)
                self.assertEqual(resp.status, 303)
                self.assertEqual(resp.headers["Location"], tessera)
                deleted.append((WEBAUTH, company_domain, resp))
                for name, domain, r in deleted:
                    value, options = r.cookies[name]
                    self.assertEqual((value, options.get("domain"), options.get("max-age")),
                                     ("", domain, "0"))
                    self.assertIn("1970", options.get("expires", ""))
                resp = self.request(company, "/signout?return=https%3A%2F%2Fwww.example.org%2F")
                self.assertEqual(resp.status, 400, "sign-out returns only to the service")

    def test_tokens_and_return_addresses_are_checked(self):
        forged = "forged-" + "0" * 32
        earlier_run = "standin-" + "ab" * 16
        ret = urllib.parse.quote("https://www.ostrum.com/tessera", safe="")
        cases = [
            ("forged token, callback", "www.ostrum.com",
             f"/auth/callback?token={forged}&return={ret}", 400),
            ("earlier run's token, callback", "www.ostrum.com",
             f"/auth/callback?token={earlier_run}&return={ret}", 200),
            ("callback back to outside", "www.ostrum.com",
             f"/auth/callback?token={earlier_run}&return=https%3A%2F%2Fwww.example.org%2F", 400),
        ]
        for label, host, path, status in cases:
            with self.subTest(label):
                self.assertEqual(self.request(host, path).status, status)

        for token, state in ((forged, "Signed out"), (earlier_run, "Signed in as standin-user")):
            with self.subTest(token=token):
                resp = self.request("www.ostrum.com", "/tessera", cookies={SESSION: token})
                self.assertIn(f'<p id="state">{state}</p>', resp.text)

        for bad in ("https://www.example.org/tessera", "http://www.ostrum.com/tessera",
                    "https://www.ostrum.com.evil.org/tessera", ""):
            with self.subTest(return_url=bad):
                resp = self.request("login.veltro.com", "/signin", "POST",
                                    {"user": "standin-user", "return": bad})
                self.assertEqual(resp.status, 400)
                self.assertNotIn(WEBAUTH, resp.cookies)

    def test_downloads(self):
        pdf = self.request("www.ostrum.com", "/files/report.pdf?name=1")
        self.assertEqual(pdf.status, 200)
        self.assertEqual(pdf.headers["Content-Type"], "application/pdf")
        self.assertEqual(pdf.headers["Content-Disposition"], 'attachment; filename="report.pdf"')
        self.assertTrue(pdf.body.startswith(b"%PDF-1.4"))

        data = self.request("www.ostrum.com.cn", "/files/data.bin")
        self.assertEqual(data.status, 200)
        self.assertEqual(data.headers["Content-Type"], "application/octet-stream")
        self.assertIsNone(data.headers["Content-Disposition"])
        self.assertEqual(len(data.body), 1024)

    def test_release_feed(self):
        resp = self.request("github.com", "/veltro/veltro-tessera/releases/latest/download/latest.json")
        self.assertEqual((resp.status, resp.headers["Content-Type"], resp.body),
                         (200, "application/json", b'{"version": "9.9.9"}'))
        resp = self.request("github.com", "/veltro/veltro-tessera/releases/download/v1/app.tar.gz")
        self.assertEqual((resp.status, resp.headers["Content-Type"]),
                         (200, "application/octet-stream"))
        self.assertEqual(self.request("github.com", "/x/missing.json").status, 404)
        for path in ("/x/..%2Fsecret.json", "/x/..%2f..%2fetc%2fhostname", "/x/%2e%2e",
                     "/x/..", "/x/", "/x/a%5C..%5Csecret.json"):
            with self.subTest(path=path):
                resp = self.request("github.com", path)
                self.assertIn(resp.status, (400, 404))
                self.assertNotIn(b"secret", resp.body)

    def test_other_pages_and_request_log(self):
        cases = [
            ("www.example.org", "/outside", 200, "<title>Outside</title>"),
            ("www.ostrum.com", "/", 200, "Ostrum home"),
            ("www.ostrum.com", "/tessera?from=popup", 200, "<title>Tessera</title>"),
            ("www.ostrum.com", "/framed-other", 200, 'src="/later?to=https%3A%2F%2Fwww.ostrum.com.cn%2Ftessera"'),
            ("www.ostrum.com.cn", "/framed-other", 200,
             'src="https://www.ostrum.com/later?to=%2F__ostrum_win_chrome__%2Fclose"'),
            ("www.ostrum.com", "/later?to=%3C/script%3E", 200, 'location.href = "\\u003c/script>"'),
            ("www.ostrum.com", "/later?open=%2Fa&open=%3C/b", 200, '["/a", "\\u003c/b"].forEach'),
            ("www.ostrum.com", "/tessera?guarded=1", 200, "addEventListener('beforeunload'"),
            ("www.ostrum.com", "/tessera.css", 200, "#pane-bottom"),
            ("www.example.org", "/elsewhere", 404, ""),
            ("login.veltro.com", "/tessera", 404, ""),
            ("unknown.example", "/tessera", 404, ""),
            ("github.com", "/x/missing.json", 404, ""),
        ]
        for host, path, status, text in cases:
            with self.subTest(host=host, path=path):
                # The certificate has no name outside the stand-in's, so only the Host differs.
                resp = self.request(host if host in HOSTS else HOSTS[0], path, host_header=host)
                self.assertEqual(resp.status, status)
                self.assertIn(text, resp.text)
        # The strict page's styles come only from its own file.
        strict = self.request(HOSTS[0], "/tessera?strict=1")
        self.assertEqual(strict.headers["Content-Security-Policy"], "style-src 'self'")
        self.assertNotIn("<style>", strict.text)
        self.assertIn('href="/tessera.css"', strict.text)
        with open(self.log) as f:
            lines = f.read().splitlines()
        for host, path, status, _ in cases:
            self.assertTrue(any(line.startswith(f"GET {host} {path} {status}") for line in lines), (host, path))
        # The release host's lines name the client (the update client names its version).
        self.assertTrue(any(line.startswith("GET github.com /") and line.endswith(" agent=-") for line in lines),
                        lines)

    def test_exits_cleanly_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc, port = start_standin(self.cert, self.key)
                try:
                    # A kept-alive connection must not hold up the exit.
                    conn = socket.create_connection(("127.0.0.1", port))
                    self.assertEqual(self.request("www.example.org", "/outside", port=port).status,
                                     200)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(10), 0)
                    conn.close()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
