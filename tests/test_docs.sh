#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The documents hold together:
# - every relative link in README.md, HACKING.md and docs/*.md names a file
#   or directory of the source tree, and every #anchor a heading of the
#   page it points into (as GitHub turns headings into anchors);
# - every manual page of the source tree passes mandoc -Tlint (apart from
#   the note that a manual it names is not installed on this host);
# - every message the daemon logs (the fixed parts of each format in src/)
#   is in the DIAGNOSTICS section of nilbeacon(8), so that a new message
#   cannot go undocumented;
# - the statistics guide's table names, for each field of the statistics
#   line and for the QUIC line, the metric nilbeacon-metrics writes for it,
#   and misses none;
# - the README shows the command that CI runs as the test command.
#
# Needs python3 and mandoc (Debian packages python3, mandoc); exit status 77
# without them.
set -u

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
for tool in python3 mandoc; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found (Debian packages python3, mandoc)"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# --- manual pages ------------------------------------------------------------

pages=()
while IFS= read -r page; do
  # Only roff sources: a file named like a page that starts as one.
  head -c 2 "$src/$page" | grep -q "^[.']" && pages+=("$page")
done < <(cd "$src" && find . \( -path ./build -o -path ./.git -o -path ./tools/node_modules \
                                -o -path ./tools/cache -o -path './obj-*' -o -path ./debian/nilbeacon \
                                -o -path ./debian/tmp -o -path ./debian/.debhelper \) -prune -o -type f -name '*.[1-9]' -print |
         sed 's|^\./||' | sort)
[ ${#pages[@]} -gt 0 ] || fail "no manual page found"
for page in "${pages[@]}"; do
  echo "=== mandoc -Tlint $page"
  mandoc -Tlint "$src/$page" >"$tmp/lint" 2>&1
  status=$?
  # Whether the manuals a page names are installed here says nothing about
  # the page; that note alone makes the status 1.
  grep -Ev 'mandoc\.db lacks .* entry|referenced manual not found' "$tmp/lint" >"$tmp/lint.own"
  [ $status -le 1 ] && [ ! -s "$tmp/lint.own" ] || fail "mandoc -Tlint $page: $(cat "$tmp/lint.own")"
done

# --- links, messages and the test command -------------------------------------

echo "=== links, DIAGNOSTICS, the test command"
mandoc -Tascii -O width=1000 "$src/dist/nilbeacon.8" 2>/dev/null | sed 's/.\x08//g' >"$tmp/page.txt"
python3 - "$src" "$tmp/page.txt" <<'PY' || failed=1
import glob, os, re, subprocess, sys

src, page_file = sys.argv[1:3]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


# Markdown: links outside code, and the anchors of a page's headings.
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")
INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(path):
    """The lines of a Markdown file outside fenced code, code spans blanked."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced:
                yield number, CODE_SPAN.sub("", line.rstrip("\n"))


def anchors(path):
    """GitHub's anchors: lower case, punctuation dropped, blanks to '-',
    a repeated heading numbered from -1."""
    seen = {}
    result = set()
    for _, line in prose_lines(path):
        m = HEADING.match(line)
        if not m:
            continue
        text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", m.group(2))
        slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else "%s-%d" % (slug, count))
    return result


documents = [os.path.join(src, name) for name in ("README.md", "HACKING.md")]
documents += sorted(glob.glob(os.path.join(src, "docs", "*.md")))
root = os.path.realpath(src)
for doc in documents:
    name = os.path.relpath(doc, src)
    if not os.path.isfile(doc):
        fail("%s is missing" % name)
        continue
    for number, line in prose_lines(doc):
        targets = INLINE.findall(line)
        m = REFERENCE.match(line)
        if m:
            targets.append(m.group(1))
        for target in targets:
            where = "%s:%d: %s" % (name, number, target)
            if SCHEME.match(target) or target.startswith("//"):
                continue  # another site's: not checked here
            path, _, fragment = target.partition("#")
            resolved = os.path.realpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if os.path.commonpath([root, resolved]) != root:
                fail(where + " leaves the source tree")
                continue
            if not os.path.exists(resolved):
                fail(where + " names no file")
                continue
            if fragment:
                if not resolved.endswith(".md") or os.path.isdir(resolved):
                    fail(where + " has an anchor into a page that has none")
                elif fragment not in anchors(resolved):
                    fail(where + " names no heading of " + os.path.relpath(resolved, src))

# The daemon's messages: the first string literal of every logging call,
# split at its conversions; each fixed part of some length must be in
# DIAGNOSTICS (which renders the variable parts as words).
with open(page_file, encoding="utf-8", errors="replace") as f:
    page = f.read()
m = re.search(r"^DIAGNOSTICS\n(.*?)^[A-Z][A-Z ]+\n", page, re.S | re.M)
diagnostics = " ".join(m.group(1).split()) if m else ""
if not diagnostics:
    fail("nilbeacon.8 has no DIAGNOSTICS section")

TOKENS = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|//[^\n]*|/\*.*?\*/', re.S)
CALL = re.compile(r"\b(syslog|log_msg|log_client_msg|log_bounded|log_client_text|identity_failed)\s*\(")
LITERAL_GROUP = re.compile(r'"(?:\\.|[^"\\])*"(?:\s*"(?:\\.|[^"\\])*")*')
CONVERSION = re.compile(r"%[-+ #0]*[0-9*]*(?:\.[0-9*]+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsmfgp%]")


STRING = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')


def call_arguments(code, start):
    """The text between the parenthesis at start and its match."""
    depth = 0
    i = start
    while i < len(code):
        literal = STRING.match(code, i)
        if literal:
            i = literal.end()
            continue
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return code[start + 1:i]
        i += 1
    return ""


messages = 0
for source in sorted(glob.glob(os.path.join(src, "src", "*.cpp"))):
    with open(source, encoding="utf-8") as f:
        code = TOKENS.sub(lambda t: " " if t.group(0).startswith("/") else t.group(0), f.read())
    for call in CALL.finditer(code):
        group = LITERAL_GROUP.search(call_arguments(code, call.end() - 1))
        if not group:
            continue
        text = "".join(re.findall(r'"((?:\\.|[^"\\])*)"', group.group(0)))
        text = text.replace('\\"', '"').replace("\\\\", "\\")
        for part in CONVERSION.split(text):
            part = " ".join(part.split())
            if len(part.strip(" :;,.()=\"-")) < 4:
                continue
            messages += 1
            if part not in diagnostics:
                fail('"%s" (%s) is not in DIAGNOSTICS of nilbeacon.8'
                     % (part, os.path.relpath(source, src)))
if messages < 30:
    fail("only %d message texts found in src/: the search no longer sees them" % messages)

# The statistics guide's table: label | meaning | `metric` ... A page whose
# fields are the table's labels, in the table's order, each with a value of
# its own, must give each metric its label's value (times in seconds).
rows = []
with open(os.path.join(src, "docs", "statistics.md"), encoding="utf-8") as f:
    for line in f:
        m = re.match(r"^\|\s*([0-9a-z]+)\s*\|[^|]*\|\s*`(nilbeacon_[a-z_]+)`", line)
        if m:
            rows.append((m.group(1), m.group(2), 1000 + len(rows)))
fields = [(label, value) for label, _, value in rows if label != "quic"]
quic = [value for label, _, value in rows if label == "quic"]
page = ("nilbeacon version: 1.0.0 compiled: Dec 25 2026 00:00:00 options: <none>\n"
        + ", ".join("%d %s" % (value, label) for label, value in fields) + "\n"
        + "%d quic\r\n" % (quic[0] if quic else 0))
run = subprocess.run(["sh", os.path.join(src, "dist", "nilbeacon-metrics"), "-i", "-"],
                     input=page, capture_output=True, text=True, timeout=30)
written = {}
for line in run.stdout.splitlines():
    if line and not line.startswith("#"):
        name, _, value = line.rpartition(" ")
        written[name.split("{")[0]] = float(value)
if run.returncode != 0 or not quic:
    fail("nilbeacon-metrics does not take the guide's table as a page: %s" % run.stderr.strip())
else:
    for label, metric, value in rows:
        if written.get(metric) not in (value, value / 1000):
            fail("docs/statistics.md: %s is %s, but nilbeacon-metrics writes %s for it"
                 % (label, metric, [n for n, v in written.items() if v in (value, value / 1000)]))
    named = {metric for _, metric, _ in rows} | {"nilbeacon_up", "nilbeacon_info"}
    for metric in sorted(set(written) - named):
        fail("docs/statistics.md does not name %s" % metric)

# CI runs the README's test command; the README must show it.
with open(os.path.join(src, ".ci", "run"), encoding="utf-8") as f:
    ci = [line.split(None, 1)[1].strip() for line in f if line.startswith("exec ")]
with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
    readme = [line.strip() for line in f]
if len(ci) != 1:
    fail(".ci/run: no single exec line")
elif ci[0] not in readme:
    fail("README.md does not show CI's test command: " + ci[0])

sys.exit(1 if failures else 0)
PY

[ $failed -eq 0 ] && echo "all checks passed"
exit $failed
