#!/usr/bin/env python3
"""Checks the rooms' #include lines against the links their CMakeLists.txt declare and the
layers of the layout (ARCHITECTURE section 5): a room includes only rooms below it or beside
it in its layer, and only those it links (its DEPS and PUBLIC_DEPS, with what those hand on
PUBLIC, as CMake's usage requirements do). A declared link to a room that none of its files
includes is reported too, so the declarations stay what the code uses.

  tools/layering.py [ROOT]     ROOT is a checkout (default: this one); exits 1 on a finding
The build runs it before any room compiles, and scripts/test's layout phase runs it.
Each finding names the file and line, the include, the two rooms and what to do. Test files
(*_test.cpp and the test helpers beside them) build against their own test links and are
not checked."""
import os, re, sys

# Top to bottom. A folder not named here takes its parent's rank; within src/drivers/ the
# families sit above the driver interface, which sits above the launch and process code.
RANKS = {
    "app": 100,
    "features": 90,
    "tasks": 80,
    "drivers": 70,
    "drivers/kimi": 76, "drivers/hermes": 76,
    "drivers/acp": 75, "drivers/claude": 75, "drivers/codex": 75, "drivers/opencode": 75,
    "drivers/pi": 75, "drivers/dsh": 75,
    "drivers/driver": 72,
    "drivers/launch": 71,
    "drivers/agent_io": 70,
    "agent_config": 60,
    "session": 50,
    "git": 45,
    "shell": 40,
    "dispatch": 30,
    "store": 20,
    "platform": 10,
    "base": 0,
}
TEST_FILE = re.compile(r"(_test\.cpp|_build_probe\.cpp|test_fixture\.h|test_util\.h|test_support\.h|"
                       r"_test_util\.h|test_server\.h|test_server\.cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL = re.compile(r"\b(tw_room|add_library|target_link_libraries|set)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", re.S)


def words(text, variables):
    text = re.sub(r"#[^\n]*", "", text)
    out = []
    for w in text.split():
        m = re.fullmatch(r"\$\{(\w+)\}", w)
        out.extend(variables.get(m.group(1), []) if m else [w])
    return out


def read_rooms(src):
    """Room name -> {folder, deps, public}; target aliases resolved to their room."""
    rooms, aliases = {}, {}
    for folder, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        rel = os.path.relpath(folder, src)
        variables = {}
        for call, body in CALL.findall(open(os.path.join(folder, "CMakeLists.txt")).read()):
            w = words(body, variables)
            if not w:
                continue
            if call == "set":
                variables[w[0]] = w[1:]
            elif call == "tw_room":
                room = {"folder": rel, "deps": set(), "public": set()}
                kind = None
                for x in w[1:]:
                    if x in ("SOURCES", "DEPS", "PUBLIC_DEPS"):
                        kind = x
                    elif kind == "DEPS":
                        room["deps"].add(x)
                    elif kind == "PUBLIC_DEPS":
                        room["deps"].add(x)
                        room["public"].add(x)
                rooms["tw_" + w[0]] = room
            elif call == "add_library" and len(w) == 3 and w[1] == "ALIAS":
                aliases[w[0]] = w[2]
            elif call == "target_link_libraries" and w[0].startswith("tw_") and w[0] != "tw_window_module":
                pending = rooms.get(w[0])
                kind = "PRIVATE"
                for x in w[1:]:
                    if x in ("PUBLIC", "PRIVATE", "INTERFACE"):
                        kind = x
                    elif pending is not None:
                        pending["deps"].add(x)
                        if kind != "PRIVATE":
                            pending["public"].add(x)
    name = lambda t: aliases.get(t, t)
    for room in rooms.values():
        room["deps"] = {name(d) for d in room["deps"] if name(d) in rooms}
        room["public"] = {name(d) for d in room["public"] if name(d) in rooms}
    return rooms


def visible(rooms, name):
    """The rooms a room's target sees: its links and what they hand on PUBLIC."""
    seen, todo = {name}, list(rooms[name]["deps"])
    while todo:
        d = todo.pop()
        if d not in seen:
            seen.add(d)
            todo.extend(rooms[d]["public"])
    return seen


def rank(folder):
    parts = folder.split("/")
    for n in range(len(parts), 0, -1):
        key = "/".join(parts[:n])
        if key in RANKS:
            return RANKS[key]
    return None


def check(root):
    src = os.path.join(root, "src")
    rooms = read_rooms(src)
    by_folder = {r["folder"]: n for n, r in rooms.items()}

    def room_of(rel_path):
        folder = os.path.dirname(rel_path)
        while folder:
            if folder in by_folder:
                return by_folder[folder]
            folder = os.path.dirname(folder)
        return None

    findings, used = [], {n: set() for n in rooms}
    for folder, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp")) or TEST_FILE.search(f):
                continue
            path = os.path.relpath(os.path.join(folder, f), src)
            room = room_of(path)
            if room is None:
                continue
            text = open(os.path.join(src, path), errors="replace").read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if not os.path.exists(os.path.join(src, target)):
                    continue  # a generated file, or one beside the includer
                other = room_of(target)
                if other is None or other == room:
                    continue
                used[room].add(other)
                line = text.count("\n", 0, m.start()) + 1
                where = f"src/{path}:{line}: #include \"{target}\""
                mine, theirs = rooms[room]["folder"], rooms[other]["folder"]
                if None not in (rank(theirs), rank(mine)) and rank(theirs) > rank(mine):
                    findings.append(f"{where}: {room} (src/{mine}) reaches up to {other} (src/{theirs}); "
                                    f"a room includes only rooms below it: move the code down or the include out")
                elif other not in visible(rooms, room):
                    findings.append(f"{where}: {room} (src/{mine}) does not link {other}; "
                                    f"add {other} to DEPS in src/{mine}/CMakeLists.txt, or include what it links")
    for room, r in sorted(rooms.items()):
        for dead in sorted(r["deps"] - used[room]):
            findings.append(f"src/{r['folder']}/CMakeLists.txt: {room} links {dead} (src/{rooms[dead]['folder']}) "
                            f"and no file of it includes one of its headers: drop the link")
    return findings


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    findings = check(root)
    for f in findings:
        print(f)
    if findings:
        print(f"layering: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
