#!/usr/bin/python3
"""Fetches the relevance bench's corpus: real documents from Debian's documentation packages.

    bench/knowledge_corpus.py [FOLDER]        (default build/bench-corpus)

Each package is fetched with `apt-get download` and unpacked with `dpkg-deb -x` into FOLDER/.cache; the chosen
files are copied (gzip-compressed ones unpacked) under FOLDER, and FOLDER/manifest.tsv lists them with their kind
and language. The Word files and part of the Chinese Markdown are made with pandoc from HTML or Markdown pages of
the same packages that are not in the corpus themselves, so no text stands in two documents; pandoc is installed
with apt-get when it is missing (without it those files are left out).

Idempotent: when the manifest exists and every file it lists is there, nothing is done. A package that cannot be
had is reported and its files left out; when none can be had the script says so and exits 0, as it always does.
"""

import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

# The knowledge upload is a JSON body of at most 64 MiB holding the file as base64: about 48 MiB of file.
MAX_FILE_BYTES = 47 * 1024 * 1024

HANDBOOK = "usr/share/doc/debian-handbook/html"
NODE_API = "usr/share/doc/nodejs/api"
TEXLIVE = "usr/share/doc/texlive-doc"

# Debian handbook sections; each set is disjoint from the others, and the English and Chinese ones too. The
# Chinese translation is partial: its sets are sections whose pages are mostly translated.
HANDBOOK_EN_HTML = """selinux supervision kernel-compilation automated-installation config-misc virtual-private-network
config-bootloader monitoring firewall-packet-filtering x509-cert rights-management other-security-considerations
apparmor network-diagnosis-tools shell-environment domain-name-servers computer-layers customizing-graphical-interface
graphical-desktops package-authentication filesystem-hierarchy quality-of-service inetd ipv6 apt-cache
kernel-role-and-tasks user-space dhcp http-ftp-proxy web-browsers""".split()
HANDBOOK_EN_DOCX = "windows-emulation ftp-file-server kernel-installation dynamic-routing".split()
HANDBOOK_ZH_HTML = """manipulating-packages-with-dpkg hotplug foundation-documents ldap-directory release-lifecycle
setup-apt-package-repository installation-steps network-config becoming-package-maintainer http-web-server
how-to-migrate virtualization apt-frontends user-group-databases apt-get building-first-package remote-login
dealing-with-compromised-machine hostname-name-service syslog debian-internals package-meta-information""".split()
HANDBOOK_ZH_MD = """common-procedures nfs-file-server administration-interfaces source-package-structure regular-upgrades
quotas follow-debian-news automatic-upgrades searching-packages coexistence-with-other-packaging-systems""".split()
HANDBOOK_ZH_DOCX = """windows-file-server-with-samba rtc-services backup task-scheduling-cron-atd book-structure
creating-accounts after-first-boot main-desktop-tools why-debian dist-upgrade""".split()

NODE_MD = """timers path globals console https domain report os cluster zlib repl dgram readline perf_hooks dns addons
assert modules esm worker_threads url vm net events packages child_process buffer http process fs""".split()
NODE_DOCX = "util crypto stream tls errors cli".split()

REFERENCE_CHAPTERS = ["pr01"] + ["ch%02d" % i for i in range(1, 13)] + ["apa"]
FAQ_CHAPTERS = """basic-defs choosing compatibility contributing customizing faqinfo ftparchives getting-debian
kernel nextrelease pkg-basics pkgtools redistributing software support uptodate""".split()
MAINT_GUIDE_CHAPTERS = "start first modify dreq dother build checkit upload update advanced".split()
DEVREF_CHAPTERS = """scope new-maintainer developer-duties resources pkgs best-pkging-practices beyond-pkging l10n
tools""".split()

CHINESE_PDFS = """latex/lshort-chinese/lshort-zh-cn latex/ctex-faq/ctex-faq texlive/texlive-zh-cn/texlive-zh-cn
latex/install-latex-guide-zh-cn/install-latex-guide-zh-cn generic/latex-notes-zh-cn/latex-notes-zh-cn
support/asymptote-faq-zh-cn/asymptote-faq-zh-cn support/tlmgr-intro-zh-cn/tlmgr-intro-zh-cn latex/ctex/ctex
plain/impatient-cn/cnbook support/asymptote-by-example-zh-cn/asymptote-by-example-zh-cn latex/zhnumber/zhnumber
latex/xpinyin/xpinyin xelatex/hanzibox/hanzibox xelatex/exam-zh/doc/exam-zh-doc latex/njurepo/njurepo
latex/qyxf-book/qyxf-book-doc""".split()
# (source under texlive-doc, corpus name, language)
TEXLIVE_MARKDOWN = [
    ("latex/lshort-chinese/README-zh.md", "lshort-README-zh.md", "zh"),
    ("latex/lshort-chinese/src/INSTRUCTIONS.md", "lshort-INSTRUCTIONS.md", "zh"),
    ("latex/qyxf-book/README.zh.md", "qyxf-book-README.zh.md", "zh"),
    ("latex/xtuthesis/README.md", "xtuthesis-README.md", "zh"),
    ("latex/njurepo/README.md.gz", "njurepo-README.md", "zh"),
    ("xelatex/exam-zh/README.md.gz", "exam-zh-README.md", "zh"),
    ("latex/ctex/README.md.gz", "ctex-README.md", "en"),
    ("latex/zhlineskip/README.md", "zhlineskip-README.md", "en"),
    ("latex/fduthesis/README.md", "fduthesis-README.md", "en"),
    ("latex/zhnumber/README.md", "zhnumber-README.md", "en"),
    ("latex/xpinyin/README.md", "xpinyin-README.md", "en"),
    ("latex/install-latex-guide-zh-cn/README.md", "install-latex-guide-README.md", "en"),
]


def selections():
    """(package, source in the unpacked package, corpus path, kind, language, how) for every corpus file."""
    out = []

    def add(package, source, path, kind, lang, how="copy"):
        out.append((package, source, path, kind, lang, how))

    for ch in REFERENCE_CHAPTERS:
        add("debian-reference-en", "usr/share/debian-reference/%s.en.html" % ch,
            "debian-reference-en/%s.en.html" % ch, "html", "en")
        add("debian-reference-zh-cn", "usr/share/debian-reference/%s.zh-cn.html" % ch,
            "debian-reference-zh-cn/%s.zh-cn.html" % ch, "html", "zh")
    for ch in FAQ_CHAPTERS:
        add("debian-faq", "usr/share/doc/debian/FAQ/%s.en.html" % ch, "debian-faq/%s.en.html" % ch, "html", "en")
    add("debian-faq-zh-cn", "usr/share/doc/debian/FAQ/debian-faq.zh-cn.txt.gz", "debian-faq-zh-cn/debian-faq.zh-cn.txt",
        "txt", "zh")
    add("maint-guide", "usr/share/doc/maint-guide/maint-guide.en.pdf", "maint-guide/maint-guide.en.pdf", "pdf", "en")
    for ch in MAINT_GUIDE_CHAPTERS + ["index"]:
        add("maint-guide-zh-cn", "usr/share/doc/maint-guide-zh-cn/html/%s.zh-cn.html" % ch,
            "maint-guide-zh-cn/%s.zh-cn.html" % ch, "html", "zh")
    for ch in DEVREF_CHAPTERS + ["index"]:
        add("developers-reference", "usr/share/developers-reference/_sources/%s.rst.txt" % ch,
            "developers-reference/%s.rst.txt" % ch, "txt", "en")
    add("debian-policy", "usr/share/doc/debian-policy/policy.pdf.gz", "debian-policy/policy.pdf", "pdf", "en")
    for name in "README autopkgtest debconf_specification menu-policy perl-policy upgrading-checklist".split():
        add("debian-policy", "usr/share/doc/debian-policy/%s.txt.gz" % name, "debian-policy/%s.txt" % name, "txt",
            "en")
    add("debian-policy", "usr/share/doc/debian-policy/fhs/fhs-3.0.txt.gz", "debian-policy/fhs-3.0.txt", "txt", "en")
    for name in "refman R-intro R-FAQ R-admin R-data R-lang R-ints R-exts".split():
        add("r-doc-pdf", "usr/share/R/doc/manual/%s.pdf" % name, "r-manuals/%s.pdf" % name, "pdf", "en")
    for name in "octave liboctave refcard-a4".split():
        add("octave-doc", "usr/share/doc/octave/%s.pdf" % name, "octave/%s.pdf" % name, "pdf", "en")
    for name in NODE_MD:
        add("nodejs-doc", "%s/%s.md.gz" % (NODE_API, name), "nodejs-api/%s.md" % name, "md", "en")
    for name in NODE_DOCX:
        add("nodejs-doc", "%s/%s.md.gz" % (NODE_API, name), "docx/nodejs-%s.docx" % name, "docx", "en", "docx-md")
    for name in HANDBOOK_EN_HTML:
        add("debian-handbook", "%s/en-US/sect.%s.html" % (HANDBOOK, name), "debian-handbook-en/sect.%s.html" % name,
            "html", "en")
    for name in HANDBOOK_EN_DOCX:
        add("debian-handbook", "%s/en-US/sect.%s.html" % (HANDBOOK, name), "docx/handbook-en-%s.docx" % name, "docx",
            "en", "docx-html")
    for name in HANDBOOK_ZH_HTML:
        add("debian-handbook", "%s/zh-CN/sect.%s.html" % (HANDBOOK, name), "debian-handbook-zh/sect.%s.html" % name,
            "html", "zh")
    for name in HANDBOOK_ZH_MD:
        add("debian-handbook", "%s/zh-CN/sect.%s.html" % (HANDBOOK, name), "debian-handbook-zh-md/%s.md" % name,
            "md", "zh", "md-html")
    for name in HANDBOOK_ZH_DOCX:
        add("debian-handbook", "%s/zh-CN/sect.%s.html" % (HANDBOOK, name), "docx/handbook-zh-%s.docx" % name, "docx",
            "zh", "docx-html")
    for stem in CHINESE_PDFS:
        add("texlive-lang-chinese", "%s/%s.pdf" % (TEXLIVE, stem), "texlive-zh/%s.pdf" % stem.split("/")[-1], "pdf",
            "zh")
    add("texlive-lang-chinese", TEXLIVE + "/generic/latex-notes-zh-cn/history.txt",
        "texlive-zh/latex-notes-history.txt", "txt", "zh")
    for source, name, lang in TEXLIVE_MARKDOWN:
        add("texlive-lang-chinese", "%s/%s" % (TEXLIVE, source), "texlive-md/%s" % name, "md", lang)
    return out


def say(message):
    print("knowledge corpus: " + message, flush=True)


def read_manifest(folder):
    try:
        with open(os.path.join(folder, "manifest.tsv"), encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f
                    if line.strip() and not line.startswith(("path\t", "#"))]
    except OSError:
        return None
    return rows


def fingerprint():
    """Names this script's choice of files, so that a manifest written from another choice is not taken."""
    return hashlib.sha256(repr(selections()).encode()).hexdigest()[:16]


def complete(folder):
    try:
        with open(os.path.join(folder, "manifest.tsv"), encoding="utf-8") as f:
            if f.readline().strip() != "# selection " + fingerprint():
                return False
    except OSError:
        return False
    rows = read_manifest(folder)
    return bool(rows) and all(os.path.isfile(os.path.join(folder, row[0])) for row in rows)


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def fetch_package(package, cache):
    """The folder the package is unpacked in, or None when it cannot be had."""
    unpacked = os.path.join(cache, package)
    if os.path.isdir(unpacked) and os.path.exists(os.path.join(unpacked, ".unpacked")):
        return unpacked
    debs = [f for f in os.listdir(cache) if f.startswith(package + "_") and f.endswith(".deb")]
    if not debs:
        got = run(["apt-get", "download", package], cwd=cache)
        if got.returncode != 0:
            say("cannot download %s: %s" % (package, (got.stderr or got.stdout).strip().splitlines()[-1:]))
            return None
        debs = [f for f in os.listdir(cache) if f.startswith(package + "_") and f.endswith(".deb")]
        if not debs:
            say("cannot find the downloaded %s" % package)
            return None
    shutil.rmtree(unpacked, ignore_errors=True)
    unpacked_ok = run(["dpkg-deb", "-x", os.path.join(cache, sorted(debs)[-1]), unpacked])
    if unpacked_ok.returncode != 0:
        say("cannot unpack %s: %s" % (package, unpacked_ok.stderr.strip()))
        return None
    open(os.path.join(unpacked, ".unpacked"), "w").close()
    return unpacked


def have_pandoc():
    if shutil.which("pandoc"):
        return True
    say("pandoc is missing: installing it with apt-get (for the Word files and part of the Chinese Markdown)")
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    got = run(sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends", "pandoc"], env=env)
    if got.returncode != 0:
        say("cannot install pandoc (%s): the Word files are left out" % got.stderr.strip().splitlines()[-1:])
    return shutil.which("pandoc") is not None


def source_bytes(path):
    if os.path.islink(path) and not os.path.exists(path):
        raise OSError("dangling link")
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if path.endswith(".gz") else data


def convert(how, data, source, target):
    """Writes the pandoc conversion of `data` (the bytes of `source`) to `target`."""
    with tempfile.TemporaryDirectory() as tmp:
        name = os.path.basename(source)[:-3] if source.endswith(".gz") else os.path.basename(source)
        given = os.path.join(tmp, name)
        with open(given, "wb") as f:
            f.write(data)
        # HTML's div and span wrappers are read as their content, so the Markdown carries no HTML of its own.
        reader = "gfm" if how == "docx-md" else "html-native_divs-native_spans"
        writer = ["-t", "gfm-raw_html", "--wrap=none"] if how == "md-html" else ["-t", "docx"]
        args = ["pandoc", "-f", reader] + writer + [given, "-o", target, "--resource-path", os.path.dirname(source)]
        got = run(args)
        if got.returncode != 0:
            raise OSError("pandoc: " + got.stderr.strip()[-300:])


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/bench-corpus"
    if complete(folder):
        say("%s already holds the %d documents of its manifest" % (folder, len(read_manifest(folder))))
        return
    if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
        say("apt-get and dpkg-deb are needed to fetch the corpus: skipped")
        return
    # Files of an earlier choice go, so that none of them is taken for this choice's file of the same name.
    for row in read_manifest(folder) or []:
        try:
            os.remove(os.path.join(folder, row[0]))
        except OSError:
            pass
    cache = os.path.join(folder, ".cache")
    os.makedirs(cache, exist_ok=True)
    chosen = selections()
    packages = {}
    for package in dict.fromkeys(row[0] for row in chosen):
        packages[package] = fetch_package(package, cache)
    if not any(packages.values()):
        say("no package could be had: skipped")
        return
    pandoc = None
    rows = []
    for package, source, path, kind, lang, how in chosen:
        root = packages.get(package)
        if root is None:
            continue
        target = os.path.join(folder, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            data = source_bytes(os.path.join(root, source))
            if how == "copy":
                if not os.path.isfile(target):
                    with open(target + ".part", "wb") as f:
                        f.write(data)
                    os.replace(target + ".part", target)
            elif not os.path.isfile(target):
                if pandoc is None:
                    pandoc = have_pandoc()
                if not pandoc:
                    continue
                convert(how, data, os.path.join(root, source), target + ".part")
                os.replace(target + ".part", target)
        except OSError as e:
            say("left out %s (%s from %s): %s" % (path, source, package, e))
            continue
        size = os.path.getsize(target)
        if size > MAX_FILE_BYTES:
            say("left out %s: %.1f MB is more than an upload may carry" % (path, size / 1e6))
            os.remove(target)
            continue
        rows.append((path, kind, lang, package, source + ("" if how == "copy" else " (pandoc)")))
    names = {}
    for row in rows:
        names.setdefault(os.path.basename(row[0]), []).append(row[0])
    for name, paths in names.items():
        if len(paths) > 1:
            say("two documents share the file name %s: %s" % (name, ", ".join(paths)))
    with open(os.path.join(folder, "manifest.tsv.part"), "w", encoding="utf-8") as f:
        f.write("# selection " + fingerprint() + "\n")
        f.write("path\tkind\tlanguage\tpackage\tsource\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    os.replace(os.path.join(folder, "manifest.tsv.part"), os.path.join(folder, "manifest.tsv"))
    total = sum(os.path.getsize(os.path.join(folder, row[0])) for row in rows)
    by = {}
    for row in rows:
        by[(row[1], row[2])] = by.get((row[1], row[2]), 0) + 1
    say("%d documents, %.1f MB in %s: %s" % (len(rows), total / 1e6, folder,
                                             ", ".join("%s/%s %d" % (k + (v,)) for k, v in sorted(by.items()))))


if __name__ == "__main__":
    main()
