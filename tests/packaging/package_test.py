"""The Debian package as a user installs it: built from a Release configuration by cpack, unpacked
with dpkg into a scratch root, and each installed piece used from there (program, udev rule,
unit of the user's service manager, desktop entry, icons, manual page, maintainer scripts).

    /usr/bin/python3 package_test.py <package_test.json written by CMake>
    /usr/bin/python3 package_test.py --build-only <package_test.json>

--build-only configures and builds the Release tree and packs nothing: scripts/test runs it at low
priority while the other tests run, so that this test later finds the program built. Both hold
the tree's lock while they build, so that the two never build it at once.
"""
import fcntl
import gzip
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BUILD_ONLY = len(sys.argv) > 1 and sys.argv[1] == "--build-only"
CONFIG_ARG = sys.argv[2 if BUILD_ONLY else 1] if len(sys.argv) > (2 if BUILD_ONLY else 1) else None
CONFIG = json.load(open(CONFIG_ARG)) if CONFIG_ARG else None

ICON_SIZES = (32, 48, 128, 256)
UDEV_RULE = "70-tervano.rules"
USER_UNIT = os.path.join("lib", "systemd", "user", "tervano.service")
sys.dont_write_bytecode = True
import service_unit_test  # noqa: E402  (beside this file)
# The libraries every build of the program links; the rest depend on which subsystems are built.
CORE_DEPENDS = {"libc6", "libstdc++6", "libhidapi-libusb0"}
SANITIZER_LIBS = ("libasan", "libubsan", "libtsan", "liblsan")
# The program's build time when the source is no git checkout: 2021-09-21T15:24:21Z.
FALLBACK_SOURCE_DATE_EPOCH = "1632237861"


def log(msg):
    print(f"packaging: {msg}", flush=True)


def run_logged(cmd, log_path, **kw):
    """Runs cmd with its output appended to log_path; on failure shows the output's tail."""
    with open(log_path, "a") as out:
        out.write(f"\n$ {' '.join(cmd)}\n")
        out.flush()
        status = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, **kw).returncode
    if status != 0:
        with open(log_path) as f:
            tail = f.read()[-6000:]
        raise AssertionError(f"{' '.join(cmd)} failed with status {status}:\n{tail}")


def source_date_epoch(source_dir):
    # The build time comes from the last commit: configuring again then rewrites no generated
    # header, so a second run rebuilds nothing, and the package does not change with the clock.
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    try:
        out = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, timeout=30)
        if out.returncode == 0 and out.stdout.strip().isdigit():
            return out.stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    return FALLBACK_SOURCE_DATE_EPOCH


def build_package(cfg, pack=True):
    """Configures and builds the Release tree, packs it (unless pack is False) and returns the
    .deb's path. Waits while another process builds the tree."""
    build_dir = cfg["build_dir"]
    os.makedirs(build_dir, exist_ok=True)
    with open(os.path.join(build_dir, ".package-build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return build_locked(cfg, build_dir, pack)


def build_locked(cfg, build_dir, pack):
    log_path = os.path.join(build_dir, "package-test.log")
    open(log_path, "w").close()
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date_epoch(cfg["source_dir"]))
    configure = [
        cfg["cmake"], "-S", cfg["source_dir"], "-B", build_dir, "-G", cfg["generator"],
        "-DCMAKE_BUILD_TYPE=Release", "-DTERVANO_SANITIZE=", "-DTERVANO_BUILD_TESTS=OFF",
        "-DTERVANO_BUILD_BENCH=OFF",
        # cpack installs the tree; only the program is needed for that, not every library target.
        "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON",
        f"-DCMAKE_C_COMPILER={cfg['c_compiler']}", f"-DCMAKE_CXX_COMPILER={cfg['cxx_compiler']}",
    ] + cfg["cache_args"]
    if cfg["make_program"]:
        configure.append(f"-DCMAKE_MAKE_PROGRAM={cfg['make_program']}")
    # Configuring costs up to a minute of pkg-config look-ups; the build re-runs it by itself when
    # a CMakeLists.txt changes, so it runs here only for a new tree or changed settings.
    stamp = os.path.join(build_dir, "package-test-configure.json")
    configured = None
    if os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and os.path.exists(stamp):
        with open(stamp) as f:
            configured = json.load(f)
    steps = [] if configured == configure else [("configure", configure, {})]
    steps += [
        ("build", [cfg["cmake"], "--build", build_dir, "--target", "tervano", "-j", str(os.cpu_count() or 2)], {}),
    ]
    if pack:
        steps.append(("cpack", [cfg["cpack"], "-G", "DEB"], {"cwd": build_dir}))
    for f in os.listdir(build_dir):
        if f.endswith(".deb"):
            os.remove(os.path.join(build_dir, f))
    for name, cmd, kw in steps:
        started = time.monotonic()
        run_logged(cmd, log_path, env=env, **kw)
        log(f"{name}: {time.monotonic() - started:.1f} s")
        if name == "configure":
            with open(stamp, "w") as f:
                json.dump(configure, f)
    if not pack:
        return None
    debs = [f for f in os.listdir(build_dir) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack wrote {debs} in {build_dir}, expected one package")
    return os.path.join(build_dir, debs[0])


def control_fields(deb):
    out = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
    fields, key = {}, None
    for line in out.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def package_names(depends):
    """Package names of a Depends field, every alternative of every entry."""
    names = set()
    for entry in depends.split(","):
        for alternative in entry.split("|"):
            name = alternative.strip().split(" ")[0].split(":")[0]
            if name:
                names.add(name)
    return names


def files_under(root):
    found = set()
    for dirpath, _, filenames in os.walk(root):
        for f in filenames:
            found.add(os.path.relpath(os.path.join(dirpath, f), root))
    return found


def png_image(path):
    """(width, height, colour type, rows of RGBA bytes) of an unfiltered 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise AssertionError(f"{path}: bad CRC in {kind!r}")
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, _ = ihdr
    assert depth == 8 and colour == 6, f"{path}: depth {depth}, colour type {colour}"
    raw = zlib.decompress(idat)
    stride = 1 + 4 * width
    rows = [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]
    assert all(raw[y * stride] == 0 for y in range(height)), f"{path}: filtered rows"
    return width, height, colour, rows


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing (scripts/install-deps installs it)")
        cls.cfg = CONFIG
        cls.deb = build_package(CONFIG)
        cls.scratch = tempfile.mkdtemp(prefix="tervano-package-")
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.control = os.path.join(cls.scratch, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        cls.fields = control_fields(cls.deb)
        cls.binary = os.path.join(cls.root, "usr", "bin", "tervano")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.root, "usr", *parts)

    def test_control_fields(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        expected = {"Package": "tervano", "Version": self.cfg["version"], "Architecture": arch,
                    "Section": "science"}
        self.assertEqual({k: self.fields.get(k) for k in expected}, expected)
        self.assertRegex(self.fields.get("Maintainer", ""), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, _, extended = self.fields.get("Description", "").partition("\n")
        self.assertTrue(summary and extended.strip(), self.fields.get("Description"))
        self.assertEqual([l for l in extended.splitlines() if len(l) >= 80], [])
        self.assertEqual(os.path.basename(self.deb), f"tervano_{self.cfg['version']}_{arch}.deb")

    def test_depends_come_from_the_linked_libraries(self):
        depends = package_names(self.fields.get("Depends", ""))
        self.assertLessEqual(CORE_DEPENDS, depends, self.fields.get("Depends"))
        self.assertEqual([d for d in depends if d.startswith(SANITIZER_LIBS)], [])
        # Every library the program links itself belongs to a package it depends on (the libraries
        # those load in turn are their packages' dependencies).
        dynamic = subprocess.run(["readelf", "-d", self.binary], capture_output=True, text=True,
                                 check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        self.assertIn("libhidapi-libusb.so.0", needed)
        ldd = subprocess.run(["ldd", self.binary], capture_output=True, text=True, check=True).stdout
        paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
        # The dynamic loader is listed by its path alone; a program that calls into it directly
        # (thread-local storage in position-independent code, for one) names it as needed too.
        paths.update({os.path.basename(p): p for p in re.findall(r"^\s*(/\S+) \(0x", ldd, re.M)})
        for soname in needed:
            self.assertIn(soname, paths, ldd)
            owner = self.owner(paths[soname])
            self.assertIn(owner, depends, f"{soname} comes from {owner}, which Depends lacks")

    def owner(self, path):
        # With merged /usr a library may be registered under /lib or /usr/lib.
        candidates = [path, os.path.realpath(path)]
        for p in list(candidates):
            candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
        for p in candidates:
            out = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
            if out.returncode == 0:
                return out.stdout.split(":")[0].strip()
        self.fail(f"no package owns {path}")

    def test_installed_program_prints_its_version(self):
        out = subprocess.run([self.binary, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        major, minor = self.cfg["version"].split(".")[:2]
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 3, out.stdout)
        self.assertRegex(lines[0], rf"^tervano: v{major}\.{minor} \(WebUi: v\d+\.\d+\)$")
        self.assertRegex(lines[2], r"^Built at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(out.stderr, "")

    def test_first_run_with_a_demo_device(self):
        # No desktop: the tray stays away and nothing reaches a session of the person running this.
        program = harness.Program(self.binary, "--no-browser", "--simulate=1",
                                  env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None})
        try:
            program.wait_for(r"^SIM .+ / \d+ \(\d+\): $", timeout=30)
        finally:
            status = program.interrupt(timeout=15) if program.proc.poll() is None else program.finish()
        self.assertEqual(status, 0, program.stderr)

    def test_udev_rule(self):
        path = self.installed("lib", "udev", "rules.d", UDEV_RULE)
        rules = []
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                pairs = re.findall(r'\s*([A-Z]+(?:\{[A-Za-z_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)',
                                   line)
                rebuilt = ", ".join(f'{k}{op}"{v}"' for k, op, v in pairs)
                self.assertEqual(re.sub(r"\s*,\s*", ", ", line), rebuilt, "unparsed text in the rule")
                rules.append({k: (op, v) for k, op, v in pairs})
        # The user at the seat, and the members of the package's group without a seat.
        access = {"TAG": ("+=", "uaccess"), "GROUP": ("=", "tervano"), "MODE": ("=", "0660")}
        expected = [
            {"SUBSYSTEM": ("==", "usb"), "ATTR{idVendor}": ("==", "0483"),
             "ATTR{idProduct}": ("==", "a364"), **access},
            {"SUBSYSTEM": ("==", "hidraw"), "ATTRS{idVendor}": ("==", "0483"),
             "ATTRS{idProduct}": ("==", "a364"), **access},
        ]
        self.assertCountEqual(rules, expected)
        # The seat's access lists are applied by 73-seat-late.rules: the tag must be set before.
        self.assertLess(int(UDEV_RULE.split("-")[0]), 73)

    def test_user_unit_starts_the_installed_program_and_is_accepted(self):
        path = self.installed(USER_UNIT)
        exec_start = service_unit_test.unit_sections(path)["Service"]["ExecStart"]
        self.assertIn("exec /usr/bin/tervano --no-browser ", exec_start)
        # The checker follows Documentation= to the packaged manual page.
        self.assertEqual(service_unit_test.verify(path, self.installed("share", "man")), (0, ""))

    def test_desktop_entry(self):
        path = self.installed("share", "applications", "tervano.desktop")
        out = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))
        entry = {}
        with open(path) as f:
            for line in f:
                key, eq, value = line.rstrip("\n").partition("=")
                if eq and not key.startswith("#"):
                    entry[key] = value
        self.assertEqual(entry["Name"], "Tervano")
        self.assertEqual(entry["Terminal"], "false")
        # The launcher finds the program on the PATH by the name the package installs.
        self.assertTrue(os.access(self.installed("bin", entry["Exec"].split()[0]), os.X_OK))
        for size in ICON_SIZES:
            self.assertTrue(os.path.isfile(self.installed(
                "share", "icons", "hicolor", f"{size}x{size}", "apps", entry["Icon"] + ".png")))

    def test_icons_show_the_logger(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                path = self.installed("share", "icons", "hicolor", f"{size}x{size}", "apps", "tervano.png")
                width, height, _, rows = png_image(path)
                self.assertEqual((width, height), (size, size))
                alpha = lambda x, y: rows[y][4 * x + 3]
                self.assertEqual(alpha(0, 0), 0)  # square canvas around a wider design
                self.assertEqual(alpha(size // 2, size // 2), 255)
        # The committed icons are what the drawing gives today.
        sys.dont_write_bytecode = True
        sys.path.insert(0, os.path.join(self.cfg["source_dir"], "packaging", "icons"))
        import make_icons
        committed = os.path.join(self.cfg["source_dir"], "packaging", "icons", "32x32", "tervano.png")
        with open(committed, "rb") as f:
            self.assertEqual(make_icons.png(32, make_icons.render(32)), f.read(),
                             "run packaging/icons/make_icons.py after changing the drawing")

    def manual_page(self):
        man_dir = self.installed("share", "man", "man1")
        if os.path.exists(os.path.join(man_dir, "tervano.1.gz")):
            with gzip.open(os.path.join(man_dir, "tervano.1.gz"), "rt") as f:
                return f.read()
        with open(os.path.join(man_dir, "tervano.1")) as f:
            return f.read()

    def test_manual_page_renders_and_covers_every_option(self):
        source = self.manual_page()
        self.assertRegex(source, r'(?m)^\.TH TERVANO 1 ')
        if shutil.which("groff"):
            out = subprocess.run(["groff", "-man", "-Tutf8", "-ww"], input=source, capture_output=True,
                                 text=True, env=dict(os.environ, GROFF_NO_SGR="1"))
            self.assertEqual((out.returncode, out.stderr), (0, ""))
            text = re.sub(r".\x08", "", out.stdout)  # overstrike bold and underline
            text = text.replace("\u2010", "-").replace("\u2212", "-")
        else:
            text = source.replace("\\-", "-")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertRegex(text, rf"(?m)^{section}$")
        usage = subprocess.run([self.binary, "--help"], capture_output=True, text=True, timeout=30).stderr
        options = re.findall(r"--([a-z][a-z-]*)", usage)
        self.assertGreaterEqual(len(options), 6, usage)
        for option in options + ["help", "simulate", "dev"]:
            self.assertIn(f"--{option}", text)
        self.assertIn(UDEV_RULE, text)

    def test_maintainer_scripts_add_the_group_reload_udev_and_never_fail(self):
        usb_trigger = ("trigger --action=add --subsystem-match=usb "
                       "--attr-match=idVendor=0483 --attr-match=idProduct=a364")
        hidraw_trigger = "trigger --action=add --subsystem-match=hidraw"
        add_group = "groupadd --system tervano"
        lookup = "getent group tervano"
        # script, argument, udevadm (None: not installed; else its exit status), the group (True:
        # there, False: not yet, None: groupadd fails), expected calls
        cases = [
            ("postinst", "configure", 0, False,
             [lookup, add_group, "udevadm control --reload-rules", "udevadm " + usb_trigger,
              "udevadm " + hidraw_trigger]),
            ("postinst", "configure", 0, True,  # an upgrade: the group is there
             [lookup, "udevadm control --reload-rules", "udevadm " + usb_trigger, "udevadm " + hidraw_trigger]),
            ("postinst", "configure", 1, None, [lookup, add_group, "udevadm control --reload-rules"]),
            ("postinst", "configure", None, False, [lookup, add_group]),  # chroot without udev
            ("postinst", "abort-upgrade", 0, False, []),
            ("postrm", "remove", 0, True, ["udevadm control --reload-rules"]),
            ("postrm", "purge", 1, True, ["udevadm control --reload-rules"]),  # the group stays
            ("postrm", "remove", None, True, []),
            ("postrm", "upgrade", 0, True, []),
        ]
        for script, arg, status, group, calls in cases:
            with self.subTest(script=script, arg=arg, udevadm=status, group=group):
                path = os.path.join(self.control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                with tempfile.TemporaryDirectory() as bin_dir:
                    record = os.path.join(bin_dir, "calls")

                    def fake(name, status):
                        with open(os.path.join(bin_dir, name), "w") as f:
                            f.write(f'#!/bin/sh\necho "{name} $*" >> {record}\nexit {status}\n')
                        os.chmod(os.path.join(bin_dir, name), 0o755)
                    if status is not None:
                        fake("udevadm", status)
                    fake("getent", 0 if group else 2)
                    fake("groupadd", 1 if group is None else 0)
                    out = subprocess.run([path, arg], capture_output=True, text=True,
                                         env={"PATH": bin_dir}, timeout=30)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    made = []
                    if os.path.exists(record):
                        with open(record) as f:
                            made = f.read().splitlines()
                    self.assertEqual(made, calls)

    def test_cmake_install_puts_the_same_files_as_the_package(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([self.cfg["cmake"], "--install", self.cfg["build_dir"], "--prefix", prefix],
                           check=True, capture_output=True)
            installed = files_under(prefix)
        packaged = files_under(os.path.join(self.root, "usr"))
        self.assertEqual(installed, packaged)
        self.assertIn(os.path.join("lib", "udev", "rules.d", UDEV_RULE), installed)
        self.assertTrue({os.path.join("share", "man", "man1", m) for m in ("tervano.1", "tervano.1.gz")}
                        & installed)


if __name__ == "__main__":
    if CONFIG is None:
        sys.exit(__doc__)
    if BUILD_ONLY:
        build_package(CONFIG, pack=False)
        sys.exit(0)
    unittest.main(argv=sys.argv[:1], verbosity=2)
