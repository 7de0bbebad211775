#!/usr/bin/python3
"""dashctl's MD5 must not define the C symbols MD5_Init, MD5_Update, MD5_Final: libcrypto
(loaded by libcurl) defines and calls them, and a definition in the program would take over
its calls. The argument is a binary that links both; ours must be there, mangled."""
import subprocess
import sys

C_NAMES = {"MD5_Init", "MD5_Update", "MD5_Final"}


def main():
    binary = sys.argv[1]
    out = subprocess.run(["nm", "--defined-only", binary], check=True, capture_output=True,
                         text=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if line.strip()}
    clash = C_NAMES & defined
    if clash:
        print("defines libcrypto's C symbols: %s" % sorted(clash))
        return 1
    demangled = subprocess.run(["nm", "-C", "--defined-only", binary], check=True,
                               capture_output=True, text=True).stdout
    missing = [n for n in sorted(C_NAMES) if "bbx::%s(" % n not in demangled]
    if missing:
        print("bbx:: MD5 functions missing: %s" % missing)
        return 1
    dyn = subprocess.run(["nm", "-D", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    exported = C_NAMES & {line.split()[-1] for line in dyn.splitlines() if line.strip()}
    if exported:
        print("exports libcrypto's C symbols dynamically: %s" % sorted(exported))
        return 1
    print("ok: bbx::MD5_* are C++ symbols; MD5_Init and friends are left to libcrypto")
    return 0


if __name__ == "__main__":
    sys.exit(main())
