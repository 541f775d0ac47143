#!/usr/bin/env python3
"""Tests of the layering checker on a small tree of rooms written here: a clean tree
passes, and each planted fault (an include up a layer, an include of a room not linked, a
link no file uses) is reported with the file, the rooms and what to do."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layering  # noqa: E402

# store hands core on PUBLIC, so session sees core through store; launch links session
# PRIVATE-ly by its alias and so does not see store.
CLEAN = {
    "src/base/core/CMakeLists.txt": "tw_room(core)\n",
    "src/base/core/core.h": "#pragma once\n",
    "src/store/CMakeLists.txt": "tw_room(store PUBLIC_DEPS tw_core SQLite::SQLite3)\n",
    "src/store/db.h": '#pragma once\n#include "base/core/core.h"\n',
    "src/session/CMakeLists.txt": "add_library(tw_events ALIAS tw_session)\ntw_room(session DEPS tw_store)\n",
    "src/session/events.h": "#pragma once\n#include <string>\n",
    "src/session/events.cpp": '#include "session/events.h"\n#include "store/db.h"\n#include "base/core/core.h"\n',
    "src/drivers/launch/CMakeLists.txt": "set(launch_deps tw_events)\ntw_room(launch DEPS ${launch_deps})\n",
    "src/drivers/launch/launch.cpp": '#include "session/events.h"\n#include "generated/not_in_src.h"\n',
    # Tests build against their own links.
    "src/session/events_test.cpp": '#include "drivers/launch/launch.h"\n',
    "src/drivers/launch/launch.h": "#pragma once\n",
}


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class LayeringTest(unittest.TestCase):
    def findings(self, changes):
        with tempfile.TemporaryDirectory() as root:
            write(root, {**CLEAN, **changes})
            return layering.check(root)

    def test_a_clean_tree_passes(self):
        self.assertEqual(self.findings({}), [])

    def test_each_planted_fault_is_reported(self):
        cases = [
            ("an include up a layer",
             {"src/session/CMakeLists.txt": "add_library(tw_events ALIAS tw_session)\n"
                                              "tw_room(session DEPS tw_store tw_launch)\n",
              "src/session/events.cpp": '#include "store/db.h"\n#include "drivers/launch/launch.h"\n'},
             'src/session/events.cpp:2: #include "drivers/launch/launch.h": tw_session (src/session) '
             "reaches up to tw_launch (src/drivers/launch)"),
            ("an include of a room not linked",
             {"src/drivers/launch/launch.cpp": '#include "session/events.h"\n#include "store/db.h"\n'},
             'src/drivers/launch/launch.cpp:2: #include "store/db.h": tw_launch (src/drivers/launch) '
             "does not link tw_store; add tw_store to DEPS in src/drivers/launch/CMakeLists.txt"),
            ("a link no file uses",
             {"src/drivers/launch/CMakeLists.txt": "tw_room(launch DEPS tw_events tw_core)\n"},
             "src/drivers/launch/CMakeLists.txt: tw_launch links tw_core (src/base/core) and no file "
             "of it includes one of its headers: drop the link"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                found = self.findings(changes)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(expected), found[0])

    def test_the_program_exits_1_and_names_the_finding(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, {**CLEAN, "src/store/db.h": '#include "base/core/core.h"\n#include "session/events.h"\n'})
            run = subprocess.run([sys.executable, os.path.join(HERE, "layering.py"), root],
                                 capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn('src/store/db.h:2: #include "session/events.h": tw_store (src/store) reaches up', run.stdout)
        self.assertIn("layering: 1 finding(s)", run.stderr)


if __name__ == "__main__":
    unittest.main()
