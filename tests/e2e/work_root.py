"""The work folder of a check: the one ctest names (under the build tree),
or, when the environment names E2E_WORK_ROOT, the folder of the same last
name under it (for a run as a user who may not write the build tree; see
tests/e2e/CMakeLists.txt)."""
import os


def work_folder(named):
    root = os.environ.get("E2E_WORK_ROOT")
    if root:
        named = os.path.join(root, os.path.basename(os.path.normpath(named)))
    return os.path.abspath(named)
