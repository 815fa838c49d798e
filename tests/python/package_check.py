"""`pip install .` as the README says it: a fresh copy of the sources, a virtual environment over this
Python and its numpy, pip without build isolation (no package index is needed); then the package
imported from the environment solves the README's study to its numbers.

    package_check.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

STUDY = """
import kvar3d
zs, far = [0.0, 10.0, 20.0, 30.0], []
for z0 in zs:
    p = kvar3d.Problem(x=[(40.0, 20)], y=[(40.0, 20)], z=[(60.0, 30)], background=(0.5, 0.475, 0.0),
                       regions=[kvar3d.Box(x=(0, 10), y=(0, 10), z=(z0, z0 + 10), sigt=0.5, sigs=0.475, q=1.0)],
                       faces=(-1, 0, -1, 0, 0, 0), tol=1e-5)
    far.append(kvar3d.solve(p, relative=True).phi[-1, -1, -1])
print(kvar3d.__file__)
print(" ".join("%.2e" % v for v in far))
"""


def main(source):
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "src")
        # The sources as a clone has them: not the top folder's builds, runs and git store.
        def beside_sources(folder, names):
            if os.path.abspath(folder) != os.path.abspath(source):
                return []
            return [n for n in names if n in (".git", "run") or n.startswith("build") or n.endswith(".egg-info")]

        shutil.copytree(source, tree, ignore=beside_sources)
        env = os.path.join(work, "env")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env], check=True)
        python = os.path.join(env, "bin", "python")
        subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", tree],
                       check=True, cwd=work)
        out = subprocess.run([python, "-c", STUDY], check=True, cwd=work, capture_output=True, text=True).stdout
        where, numbers = out.split("\n")[:2]
        assert where.startswith(env), "imported from %s, not the environment" % where
        assert numbers == "2.81e-07 1.39e-06 4.58e-06 1.26e-05", numbers
        print("pip install . and the README's study: %s" % numbers)


if __name__ == "__main__":
    main(sys.argv[1])
