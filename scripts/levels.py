#!/usr/bin/env python3
"""Checks the levels of client/: every #include of a project file, "..." or <...>, against the
rules of the folder it is in.

    bash scripts/levels [ROOT]        (ROOT: the repository, by default the one holding this script)

Every library of client/ has client/ and client/tray/ on its include path, so the compiler lets
any file include any header: this script is what keeps the levels. It prints each include a rule
forbids, as 'file: includes "header" (rule)' (the header spelled as in the file), and fails when
there is one. Before it reads the tree it checks itself on a small tree of its own, so a checker
that no longer finds anything cannot pass.
"""
import os
import re
import sys

# The rules, per folder under client/, in the manner of checkdeps' include_rules: "-path" forbids
# including anything under path, "+path" allows it again below that; the longest path that
# matches decides, and what no rule names is allowed. A folder takes the rules of the nearest
# folder listed above it (platform/qt those of platform), and "tray/features/*" stands for each
# feature's room. A file may always include one of its own room.
TRAY_ROOMS = ["-tray/services", "-tray/features", "-tray/wiring"]
INCLUDE_RULES = {
    # The shared pieces and the agent control library are linked without the tray: none of it.
    "base": ["-tray"],
    "localctl": ["-tray"],
    "tray/ipc": TRAY_ROOMS,
    "tray/systray": TRAY_ROOMS,
    "tray/platform": TRAY_ROOMS,
    # The shared services know no feature and nothing of the wiring above them.
    "tray/services": ["-tray/features", "-tray/wiring"],
    # A feature reaches another only through the hooks of the App context.
    "tray/features/*": ["-tray/features", "-tray/wiring"],
    # The wiring may include every room.
    "tray/wiring": [],
}

# The build's include directories, client/ and client/tray/: where <...> includes are looked for,
# and "..." ones after the including file's own folder. Both spellings are checked alike, since
# either finds the same header.
INCLUDE_ROOTS = ["", "tray"]
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".c", ".mm")
INCLUDE_LINE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)',
                          re.MULTILINE)


def room_of(path):
    """The folder whose rules apply to a file (its rules' key), and the room it may always include."""
    folder = os.path.dirname(path)
    best = None
    for key in INCLUDE_RULES:
        parts = key.split("/")
        mine = folder.split("/")
        if len(mine) < len(parts):
            continue
        if all(p == "*" or p == m for p, m in zip(parts, mine)):
            if best is None or len(parts) > len(best.split("/")):
                best = key
    if best is None:
        return None, folder
    return best, "/".join(folder.split("/")[: len(best.split("/"))])


def resolve(includer, name, quoted, exists):
    """The included file's path under client/, as the compiler finds it, or None for one that is
    not the project's (<QtCore>, <unistd.h>); a project header that is not there (yet) is placed
    by its first folder, so that it is still checked."""
    here = os.path.dirname(includer)
    for base in ([here] if quoted else []) + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if exists(candidate):
            return candidate
    first = name.split("/")[0]
    if first in (".", ".."):
        return os.path.normpath(os.path.join(here, name)) if quoted else None
    if first in ("base", "localctl"):
        return os.path.normpath(name)
    if first in ("services", "features", "wiring", "ipc", "systray", "platform"):
        return os.path.normpath(os.path.join("tray", name))
    return None


def under(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def violations(files):
    """files: {path under client/: text}. Yields (file, include as written, rule) for each forbidden
    include."""
    for path in sorted(files):
        key, own = room_of(path)
        if key is None:
            continue
        for quoted, angled in INCLUDE_LINE.findall(files[path]):
            name = quoted or angled
            target = resolve(path, name, bool(quoted), lambda p: p in files)
            if target is None or under(target, own):
                continue
            decisive = None
            for rule in INCLUDE_RULES[key]:
                if under(target, rule[1:]) and (decisive is None or len(rule) > len(decisive)):
                    decisive = rule
            if decisive and decisive.startswith("-"):
                yield path, f'"{name}"' if quoted else f"<{name}>", f"{key}: {decisive}"


def read_tree(client):
    files = {}
    for folder, dirs, names in os.walk(client):
        dirs.sort()
        for n in names:
            if n.endswith(SOURCE_ENDINGS):
                full = os.path.join(folder, n)
                with open(full, encoding="utf-8", errors="replace") as f:
                    files[os.path.relpath(full, client)] = f.read()
    return files


# A small tree with one include of each kind the rules forbid, and some they allow.
SELF_CHECK_TREE = {
    "base/log.h": '#include "base/clock.h"\n',
    "base/clock.h": '#include "services/app.h"\n#include <base/log.h>\n',
    "base/http.cpp": '#include "systray/tray.h"\n#include <curl/curl.h>\n',
    "localctl/agent_client.h": '#include "base/log.h"\n#include "ipc/probe.h"\n',
    "localctl/status.cpp": '#include <services/app.h>\n#include "localctl/agent_client.h"\n',
    "tray/ipc/probe.cpp": '#include "wiring/ready.h"\n',
    "tray/systray/qt/view.cpp": '#include "systray/tray.h"\n#  include "features/menu/rows.h"\n',
    "tray/systray/tray.h": "",
    "tray/platform/bridge.cpp": '#include "platform/bridge.h"\n#include <QtCore>\n',
    "tray/platform/bridge.h": "",
    "tray/services/app.h": '#include "base/log.h"\n#include "systray/tray.h"\n',
    "tray/services/peer_state.cpp": '#include "features/peer/guards.h"\n',
    "tray/features/peer/guards.h": '#include "services/app.h"\n',
    "tray/features/peer/server.cpp": '#include "guards.h"\n#include "features/peer/guards.h"\n',
    "tray/features/vpn/rows.cpp": '#include "../peer/guards.h"\n#include "wiring/ready.h"\n',
    "tray/features/vpn/state.cpp":
    '#include <services/app.h>\n#include <features/menu/rows.h>\n#include <tray/wiring/ready.h>\n',
    "tray/features/vpn/state.h": '#include "../menu/gone.h"\n',
    "tray/features/menu/rows.h": "",
    "tray/wiring/ready.h": '#include "features/vpn/rows.h"\n#include "services/app.h"\n',
}
SELF_CHECK_EXPECTED = {
    ("base/clock.h", '"services/app.h"'),
    ("base/http.cpp", '"systray/tray.h"'),
    ("localctl/agent_client.h", '"ipc/probe.h"'),
    ("localctl/status.cpp", '<services/app.h>'),
    ("tray/ipc/probe.cpp", '"wiring/ready.h"'),
    ("tray/systray/qt/view.cpp", '"features/menu/rows.h"'),
    ("tray/services/peer_state.cpp", '"features/peer/guards.h"'),
    ("tray/features/vpn/rows.cpp", '"../peer/guards.h"'),
    ("tray/features/vpn/rows.cpp", '"wiring/ready.h"'),
    ("tray/features/vpn/state.cpp", '<features/menu/rows.h>'),
    ("tray/features/vpn/state.cpp", '<tray/wiring/ready.h>'),
    ("tray/features/vpn/state.h", '"../menu/gone.h"'),
}


def main(argv):
    found = {(f, n) for f, n, _ in violations(SELF_CHECK_TREE)}
    if found != SELF_CHECK_EXPECTED:
        print("levels: the checker is broken: on its own small tree it found", sorted(found),
              "instead of", sorted(SELF_CHECK_EXPECTED), file=sys.stderr)
        return 2
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    client = os.path.join(root, "client")
    files = read_tree(client)
    if not files:
        print(f"levels: no sources under {client}", file=sys.stderr)
        return 2
    bad = list(violations(files))
    for path, name, rule in bad:
        print(f"client/{path}: includes {name} ({rule})")
    if bad:
        print(f"levels: {len(bad)} include(s) break the levels; see the rules at the top of scripts/levels.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
