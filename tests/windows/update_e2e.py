#!/usr/bin/env python3
"""The Windows update path end to end under Wine.

A stand-in program (update_payload_<version>.exe) is packed into a real NSIS
setup and a real Windows Installer package by packaging/windows, signed with a
minisign key made here and published in a release feed served over HTTPS on
the loopback. update_probe.exe, the updater of the Windows program on a
headless desktop, checks the feed, downloads and verifies the installer and
starts it with the updater's command line; the installer installs the new
stand-in and starts it with the forwarded arguments. A bad signature starts
nothing. The client trusts the system's root store, to which the probe adds the
test's authority; a server of another authority, redirects off HTTPS and the
limits end the run.

Run by ctest (label windows) under xvfb-run, as the installers' progress
windows need a display, with VT_SOURCE_DIR, VT_WINE_PREFIX (a prefix of its
own: its Wine server belongs to that display), VT_WORK, VT_PROBE,
VT_PAYLOAD_OLD and VT_PAYLOAD_NEW set.
"""

import base64
import functools
import http.server
import json
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import threading
import time
import unittest

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
PREFIX = pathlib.Path(os.environ["VT_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["VT_WORK"])
WINE_RUN = SOURCE / "scripts" / "wine-run"
PRODUCT = "VT Update Payload"
IDENTIFIER = "com.veltro.update-payload"
ARGS = ["--start-minimised", "two words"]
# How the stand-in writes them back: the command line the installer gave it.
ARGS_LINE = '--start-minimised "two words"'


def run(*args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


def wine(*args, check=True, env=None):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          check=check, stdin=subprocess.DEVNULL, timeout=300, env={**os.environ, **(env or {})})


def end_wine():
    """The prefix's server and services belong to this test's display: they end with it."""
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                   stdin=subprocess.DEVNULL, capture_output=True, check=False)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def install_dir():
    found = list(PREFIX.glob(f"drive_c/users/*/AppData/Local/Programs/{PRODUCT}"))
    return found[0] if found else None


def wait_for(predicate, what, seconds=120):
    """The installer runs on after the probe has ended; its work shows in files."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}")


class Pki:
    def __init__(self, folder, authority="update test authority"):
        folder.mkdir(parents=True, exist_ok=True)
        self.ca = folder / "ca.pem"
        self.cert = folder / "server.pem"
        self.key = folder / "server.key"
        ca_key = folder / "ca.key"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
            "-days", "2", "-subj", f"/CN={authority}")
        csr = folder / "server.csr"
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr,
            "-subj", "/CN=localhost")
        ext = folder / "ext.cnf"
        ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", self.cert, "-days", "2", "-extfile", ext)


class Key:
    def __init__(self, folder, name):
        folder.mkdir(parents=True, exist_ok=True)
        self.pub = folder / f"{name}.pub"
        self.sec = folder / f"{name}.key"
        run("minisign", "-G", "-W", "-f", "-p", self.pub, "-s", self.sec)
        self.pubkey_base64 = base64.b64encode(self.pub.read_bytes()).decode()

    def sign(self, path, published=None):
        """As scripts/release signs: for veltro-tessera 2.0.7, published under
        `published` (default: the file's own name)."""
        sig = path.with_name(path.name + ".minisig")
        comment = (f"timestamp:{int(time.time())}\tfile:{published or path.name}\thashed"
                   "\tpackage:veltro-tessera\tversion:2.0.7")
        run("minisign", "-S", "-s", self.sec, "-m", path, "-x", sig, "-t", comment)
        return base64.b64encode(sig.read_bytes()).decode()


class Quiet(http.server.SimpleHTTPRequestHandler):
    # Path -> Location of a 302 answer.
    redirects = {}

    def do_GET(self):
        try:
            self.answer()
        except (ConnectionError, ssl.SSLError):
            pass  # a client that gave up: the limit tests' own

    def answer(self):
        if self.path == "/slow.json":
            # Headers at once, then a byte now and then.
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            for _ in range(100):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.2)
            return
        if self.path in self.redirects:
            self.send_response(302)
            self.send_header("Location", self.redirects[self.path])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class UpdateEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        end_wine()
        shutil.rmtree(WORK, ignore_errors=True)
        cls.www = WORK / "www"
        cls.www.mkdir(parents=True)
        cls.pki = Pki(WORK / "pki")
        cls.key = Key(WORK / "keys", "release")
        cls.other_key = Key(WORK / "keys", "other")

        def installers(payload, version, out):
            lines = run(SOURCE / "packaging" / "windows" / "build-installers", "--exe", payload, "--out", out,
                        "--product", PRODUCT, "--identifier", IDENTIFIER, "--version", version,
                        "--publisher", "Veltro", "--exe-name", "payload.exe",
                        "--upgrade-code", "5b0f7a52-86c4-4b8e-a7a4-3f0d3c1e9f21").stdout.split()
            return pathlib.Path(lines[0]), pathlib.Path(lines[1])

        cls.old_setup, cls.old_msi = installers(os.environ["VT_PAYLOAD_OLD"], "2.0.6", WORK / "old")
        cls.setup, cls.msi = installers(os.environ["VT_PAYLOAD_NEW"], "2.0.7", cls.www)
        # The probe as the NSIS setup ships the program, and unmarked.
        cls.probe = pathlib.Path(os.environ["VT_PROBE"])
        cls.nsis_probe = WORK / "update_probe_nsis.exe"
        run(SOURCE / "packaging" / "windows" / "mark-installer-kind", "nsis", cls.probe, cls.nsis_probe)

        # The prefix's root store trusts only what the probe adds to it.
        wine("reg", "delete", r"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates", "/f", check=False)
        cls.server, cls.base = cls.serve(cls.pki)
        # The same files from a server whose authority nobody trusts.
        cls.stranger_pki = Pki(WORK / "stranger-pki", "an authority nobody trusts")
        cls.stranger, cls.stranger_base = cls.serve(cls.stranger_pki)

    @classmethod
    def serve(cls, pki):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki.cert, pki.key)
        handler = functools.partial(Quiet, directory=str(cls.www))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, f"https://localhost:{server.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.stranger.shutdown()
        end_wine()

    def publish(self, name, platforms):
        feed = {"version": "v2.0.7", "notes": "test", "pub_date": "2026-12-14T12:00:00Z",
                "platforms": platforms}
        (self.www / name).write_text(json.dumps(feed))
        return f"{self.base}/{name}"

    def entry(self, artifact, signature=None):
        return {"url": f"{self.base}/{artifact.name}", "signature": signature or self.key.sign(artifact)}

    def probe_run(self, probe, feed_url, ca=None, env=None):
        return wine(probe, feed_url, self.key.pubkey_base64, ca or windows_path(self.pki.ca), "2.0.6", *ARGS,
                    check=False, env=env)

    @classmethod
    def uninstall(cls):
        folder = install_dir()
        if folder:
            # In place (_?=): by default the uninstaller runs from a copy and returns at once.
            wine(folder / "uninstall.exe", "/S", "_?=" + cls.windows_folder(folder), check=False)
            shutil.rmtree(folder, ignore_errors=True)

    def fresh_install_of_old_version(self):
        """The 2.0.6 stand-in installed by its own setup, without starting it."""
        self.uninstall()
        wine(self.old_setup, "/S")
        folder = install_dir()
        self.assertIsNotNone(folder)
        self.assertFalse((folder / "started.txt").exists())
        return folder

    def uninstall_entry(self, value):
        out = wine("reg", "query",
                   f"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{IDENTIFIER}", "/v", value,
                   check=False).stdout
        m = re.search(rf"{value}\s+REG_\w+\s+(.*)", out)
        return m.group(1).strip() if m else None

    def test_nsis_setup_installs_over_the_running_version_and_starts_it_again(self):
        folder = self.fresh_install_of_old_version()
        self.assertEqual(self.uninstall_entry("DisplayVersion"), "2.0.6")
        feed = self.publish("nsis.json", {"windows-x86_64-nsis": self.entry(self.setup),
                                          "windows-x86_64": self.entry(self.msi)})
        probe = self.probe_run(self.nsis_probe, feed)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        # The setup itself, from a private temporary folder, in passive mode.
        self.assertRegex(probe.stdout.strip(),
                         r"^[A-Z]:\\.*\\veltro-update\.exe /P /R /UPDATE /ARGS " + re.escape(ARGS_LINE) + "$")
        started = folder / "started.txt"
        wait_for(started.exists, "the new stand-in to start")
        self.assertEqual(started.read_text(), f"2.0.7 nsis {ARGS_LINE}\n")
        self.assertEqual(self.uninstall_entry("DisplayVersion"), "2.0.7")
        self.assertEqual(self.uninstall_entry("UninstallString"), f'"{self.windows_folder(folder)}\\uninstall.exe"')
        self.assertTrue(list(PREFIX.glob(f"drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start Menu/"
                                         f"Programs/{PRODUCT}.lnk")))

    def test_windows_installer_package_is_installed_by_msiexec_and_starts_the_program(self):
        self.uninstall()
        # Unmarked, the program asks for "windows-x86_64" only.
        feed = self.publish("msi.json", {"windows-x86_64-nsis": self.entry(self.setup),
                                         "windows-x86_64": self.entry(self.msi)})
        probe = self.probe_run(self.probe, feed)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertRegex(
            probe.stdout.strip(),
            r"^C:\\windows\\System32\\msiexec\.exe /i [A-Z]:\\.*\\veltro-update\.msi /passive /promptrestart "
            r"AUTOLAUNCHAPP=True " + re.escape('LAUNCHAPPARGS="--start-minimised ""two words"""') + "$")
        wait_for(lambda: install_dir() is not None and (install_dir() / "started.txt").exists(),
                 "the installed stand-in to start")
        # Wine's msiexec drops the doubled quotes inside the property value that
        # Windows Installer reads as one quote each: under Wine the argument
        # with a space arrives as two.
        self.assertEqual((install_dir() / "started.txt").read_text(), "2.0.7 msi --start-minimised two words\n")

    def test_a_bad_signature_starts_nothing(self):
        folder = self.fresh_install_of_old_version()
        tampered = self.www / "tampered-setup.exe"
        tampered.write_bytes(self.setup.read_bytes() + b"\0")
        cases = [
            ("other key", self.entry(self.setup, self.other_key.sign(self.setup)),
             "The signature was created with a different key than the one provided"),
            ("other bytes", self.entry(tampered, self.key.sign(self.setup, tampered.name)),
             "The signature verification failed"),
        ]
        for name, entry, error in cases:
            with self.subTest(name):
                feed = self.publish(f"bad-{name.replace(' ', '-')}.json", {"windows-x86_64-nsis": entry})
                probe = self.probe_run(self.nsis_probe, feed)
                self.assertEqual(probe.returncode, 3)
                self.assertIn(error, probe.stderr)
                self.assertEqual(probe.stdout, "")
        # Nothing was started: the old version is still the installed one.
        self.assertFalse((folder / "started.txt").exists())
        self.assertEqual(self.uninstall_entry("DisplayVersion"), "2.0.6")

    def test_a_server_whose_authority_the_system_does_not_trust_is_refused(self):
        feed = self.publish("stranger.json", {"windows-x86_64-nsis": self.entry(self.setup)})
        feed = feed.replace(self.base, self.stranger_base)
        probe = self.probe_run(self.nsis_probe, feed, ca="-")
        self.assertEqual(probe.returncode, 3, probe.stdout)
        self.assertIn(f"request to {feed} failed: ", probe.stderr)
        self.assertEqual(probe.stdout, "")
        # The configuration's switch for invalid certificates lets it through
        # (another key's signature here, so nothing is installed).
        entry = self.entry(self.setup, self.other_key.sign(self.setup))
        entry["url"] = entry["url"].replace(self.base, self.stranger_base)
        feed = self.publish("stranger-allowed.json", {"windows-x86_64-nsis": entry})
        probe = self.probe_run(self.nsis_probe, feed.replace(self.base, self.stranger_base), ca="-",
                               env={"VT_ACCEPT_INVALID_CERTS": "1"})
        self.assertEqual(probe.returncode, 3, probe.stdout)
        self.assertIn("The signature was created with a different key than the one provided", probe.stderr)
        # So does the system's trust in its authority.
        probe = self.probe_run(self.nsis_probe, feed.replace(self.base, self.stranger_base),
                               ca=windows_path(self.stranger_pki.ca))
        self.assertEqual(probe.returncode, 3, probe.stdout)
        self.assertIn("The signature was created with a different key than the one provided", probe.stderr)

    def test_redirects_are_followed_on_https_only(self):
        # Another key's signature: a run that gets as far as it fetched the
        # feed and the artifact, and installs nothing.
        feed = self.publish("moved.json", {"windows-x86_64-nsis": self.entry(self.setup,
                                                                             self.other_key.sign(self.setup))})
        port = self.server.server_address[1]
        Quiet.redirects.update({
            "/absolute.json": feed,
            "/relative.json": "moved.json",
            "/twice.json": "/absolute.json",
            "/to-http.json": f"http://localhost:{port}/moved.json",
        })
        cases = [
            ("absolute.json", "The signature was created with a different key than the one provided"),
            ("relative.json", "The signature was created with a different key than the one provided"),
            ("twice.json", "The signature was created with a different key than the one provided"),
            ("to-http.json", 'failed: the protocol "http" is not allowed'),
        ]
        for name, error in cases:
            with self.subTest(name):
                probe = self.probe_run(self.nsis_probe, f"{self.base}/{name}")
                self.assertEqual(probe.returncode, 3, probe.stdout)
                self.assertIn(error, probe.stderr)

    def test_the_limits_hold(self):
        feed = self.publish("limits.json", {"windows-x86_64-nsis": self.entry(self.setup)})
        cases = [
            ("a feed that trickles", f"{self.base}/slow.json", {"VT_FEED_TIME_LIMIT_MS": "800"},
             "Fetching the release feed took longer than the "),
            ("an artifact larger than allowed", feed, {"VT_MAX_ARTIFACT_BYTES": "1000"},
             "The update is larger than the "),
        ]
        for name, url, env, error in cases:
            with self.subTest(name):
                started = time.monotonic()
                probe = self.probe_run(self.nsis_probe, url, env=env)
                self.assertEqual(probe.returncode, 3, probe.stdout)
                self.assertIn(error, probe.stderr)
                self.assertLess(time.monotonic() - started, 15)

    @staticmethod
    def windows_folder(folder):
        user_root = str(folder).split("/drive_c/", 1)[1]
        return "C:\\" + user_root.replace("/", "\\")


if __name__ == "__main__":
    unittest.main(verbosity=2)
