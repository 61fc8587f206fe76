"""What the agent's process tests share: a clean work folder, an environment
with its own home and store key, and the failure list.

A test script calls setup(sys.argv) first, then uses the names set here.
"""
import os
import shutil

KEY = "00" * 31 + "a5"
AGENT = WORK = LOG = None
BASE_ENV = {}
failures = []


def setup(argv):
    """Takes AGENT and WORK_DIR from the command line and empties WORK_DIR."""
    global AGENT, WORK, LOG
    AGENT, WORK = argv[1], argv[2]
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    BASE_ENV.clear()
    BASE_ENV.update({k: v for k, v in os.environ.items()
                     if k not in ("HALVESTA_BUNDLE_DIR", "HALVESTA_DATA_DIR", "ORVIK_DATA_DIR", "XDG_DATA_HOME",
                                  "HALVESTA_LOG", "NO_COLOR")})
    BASE_ENV["HOME"] = os.path.join(WORK, "home")
    BASE_ENV["HALVESTA_STORE_KEY_HEX"] = KEY
    LOG = os.path.join(WORK, "home", ".local", "share", "Halvesta", "logs", "halvesta-agent.log")


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


def folder(name):
    path = os.path.join(WORK, name)
    os.makedirs(path, exist_ok=True)
    return path
