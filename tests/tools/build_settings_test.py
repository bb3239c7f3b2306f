"""The configure-time checks of the build settings (cmake/check_settings.cmake), run alone
with cmake -P: the floor reaches the program as a decimal number below 2^53, and a version is
one the bootstrapper can compare."""
import os
import subprocess
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def configure(floor="0", version="4.7.1"):
    r = subprocess.run(["cmake", f"-DKESTROVA_RELEASE_FLOOR={floor}",
                        f"-DKESTROVA_VERSION={version}", "-P",
                        os.path.join(ROOT, "cmake", "check_settings.cmake")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return r.stdout.split("floor ", 1)[1].strip()


class BuildSettings(unittest.TestCase):
    def test_floor(self):
        rows = [
            ("0", "0"), ("1500", "1500"),
            # Leading zeros would make the number octal in C++ (832, or no number at all).
            ("0001500", "1500"), ("08", "8"), ("00000000000000000001", "1"),
            ("9007199254740991", "9007199254740991"),
            ("9007199254740992", None), ("99999999999999999999", None),
            ("-1", None), ("1e3", None), ("", None), (" 1", None), ("0x10", None),
        ]
        for floor, want in rows:
            self.assertEqual(configure(floor=floor), want, floor)

    def test_version(self):
        rows = [
            ("4.7.1", True), ("4.8.0-beta.2", True), ("4.8.0-rc-1", True), ("5", True),
            ("9999999999999999999.0", True),
            ("99999999999999999999", False), ("4.8.0-beta.99999999999999999999", False),
            ("4.8.0-beta..1", False), ("1.0-", False), ("4.8.0-beta.", False),
            ("v4.7.1", False), ("4.7.1+build", False), ("4..7", False),
        ]
        for version, ok in rows:
            self.assertEqual(configure(version=version) is not None, ok, version)


if __name__ == "__main__":
    unittest.main()
