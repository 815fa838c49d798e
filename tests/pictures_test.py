"""kvar3d --vtk read by VTK itself, and kvarplot's pictures rendered by librsvg.

Run by CTest:  python3 pictures_test.py KVAR3D KVARPLOT
The readers are real ones (Debian's python3-vtk9 and rsvg-convert); when one
is missing the test fails.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import vtk  # python3-vtk9

KVAR3D, KVARPLOT = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

DECK = """small non-uniform problem
2 1 2 4
x intervals
2.0 2
6.0 3
y
3.0 4
z
1.0 2
4.0 2
background
1.0 0.5 0.0
regions
1
r
r
0.0 2.0 0.0 1.5 0.0 1.0 2.0 1.0 1.0
faces
r
0.0 -1.0 0.0 0.0 0.0 0.0
tol
1.0E-6
"""


def edges(intervals):
    """Cell edges by repeated addition, as the program builds them."""
    e = [0.0]
    for width, cells in intervals:
        h = width / cells
        for _ in range(cells):
            e.append(e[-1] + h)
    return e


XE, YE, ZE = edges([(2.0, 2), (6.0, 3)]), edges([(3.0, 4)]), edges([(1.0, 2), (4.0, 2)])


def run(prog, cwd, *args):
    return subprocess.run([prog, *args], cwd=cwd, capture_output=True, encoding="utf-8")


def cut(path):
    """The lines of a cut file as (a, b, phi)."""
    with open(path, encoding="ascii") as f:
        return [tuple(float(line[1 + 15 * n:15 + 15 * n]) for n in range(3)) for line in f]


def e14_7(v):
    """A finite value as the cut files write it: 0.ddddddd and a two-digit exponent."""
    if v == 0:
        return " 0.0000000E+00"
    m, e = ("%.6E" % abs(v)).split("E")
    return "%s0.%s%sE%+03d" % ("-" if v < 0 else " ", m[0], m[2:], int(e) + 1)


def cut_fields(path):
    """The flux field of every line of a cut file, as written."""
    with open(path, encoding="ascii") as f:
        return [line[31:45] for line in f]


def read_png(path):
    """Width, height and RGBA rows of an 8-bit RGBA or RGB PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype in (2, 6) and interlace == 0
            bpp = 4 if ctype == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, rows, stride = zlib.decompress(idat), [], w * bpp
    prev = bytearray(stride)
    for r in range(h):
        f, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


def luminance(rgb):
    lin = [(c / 255) / 12.92 if c / 255 <= 0.04045 else ((c / 255 + 0.055) / 1.055) ** 2.4 for c in rgb]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvarpic.")
        with open(os.path.join(self.dir, "kvar3d.dat"), "w") as f:
            f.write(DECK)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class Vtk(Base):
    def load(self):
        r = vtk.vtkRectilinearGridReader()
        r.SetFileName(self.path("kvar3d.vtk"))
        r.ReadAllScalarsOn()
        r.Update()
        return r.GetOutput()

    def test_grid_and_cell_data_read_back_exactly(self):
        res = run(KVAR3D, self.dir, "--vtk")
        self.assertEqual(res.returncode, 0, res.stderr)
        g = self.load()
        self.assertEqual(g.GetDimensions(), (6, 5, 5))
        for arr, want in ((g.GetXCoordinates(), XE), (g.GetYCoordinates(), YE), (g.GetZCoordinates(), ZE)):
            self.assertEqual([arr.GetValue(n) for n in range(arr.GetNumberOfTuples())], want)
        cd = g.GetCellData()
        phi, sigt, qext = cd.GetArray("phi"), cd.GetArray("sigt"), cd.GetArray("qext")
        self.assertEqual(phi.GetNumberOfTuples(), 5 * 4 * 4)
        idx = lambda i, j, k: (i - 1) + 5 * ((j - 1) + 4 * (k - 1))
        self.assertEqual(sigt.GetValue(idx(1, 1, 1)), 2.0)
        self.assertEqual(qext.GetValue(idx(1, 1, 1)), 1.0)
        self.assertEqual(sigt.GetValue(idx(5, 4, 4)), 1.0)
        self.assertEqual(cd.GetArray("sigs").GetValue(idx(2, 1, 2)), 1.0)
        # The flux of every cell on the mid-plane cut (k = 2) and the x = 0 layer.
        # The flux of every cell on the mid-plane cut (k = 2) and the x = 0
        # layer, written as the cut files write it, gives their very fields.
        xy = cut_fields(self.path("kvarxy.txt"))
        for i in range(1, 6):
            for j in range(1, 5):
                self.assertEqual(e14_7(phi.GetValue(idx(i, j, 2))), xy[(i - 1) * 4 + j - 1])
        yz1 = cut_fields(self.path("kvaryz1.txt"))
        for j in range(1, 5):
            for k in range(1, 5):
                self.assertEqual(e14_7(phi.GetValue(idx(1, j, k))), yz1[(j - 1) * 4 + k - 1])
        # Plain runs write no such file.
        os.remove(self.path("kvar3d.vtk"))
        self.assertEqual(run(KVAR3D, self.dir).returncode, 0)
        self.assertFalse(os.path.exists(self.path("kvar3d.vtk")))

    def test_non_finite_flux_still_loads(self):
        with open(self.path("kvar3d.dat"), "w") as f:
            f.write(DECK.replace("2.0 1.0 1.0\n", "1.0E-300 0.0 1.0E308\n"))
        res = run(KVAR3D, self.dir, "--vtk")
        g = self.load()
        phi = g.GetCellData().GetArray("phi")
        values = [phi.GetValue(n) for n in range(phi.GetNumberOfTuples())]
        self.assertTrue(any(math.isnan(v) or math.isinf(v) for v in values))
        self.assertEqual(g.GetDimensions(), (6, 5, 5))
        self.assertEqual(res.returncode, 3, res.stderr)  # a flux that is not finite ends the run


class Plot(Base):
    def setUp(self):
        super().setUp()
        res = run(KVAR3D, self.dir)
        self.assertEqual(res.returncode, 0, res.stderr)

    def test_pictures_render_with_brighter_for_more_flux(self):
        res = run(KVARPLOT, self.dir)
        self.assertEqual(res.returncode, 0, res.stderr)
        for name in ("xy", "xz", "yz", "xy1", "xz1", "yz1", "xy2", "xz2", "yz2"):
            ET.parse(self.path("kvar" + name + ".svg"))  # well-formed XML
        self.assertTrue(os.path.exists(self.path("kvarcuts.html")))
        png = self.path("kvarxy.png")
        subprocess.run(["rsvg-convert", self.path("kvarxy.svg"), "-o", png], check=True)
        w, h, rows = read_png(png)
        svg = ET.parse(self.path("kvarxy.svg")).getroot()
        rects = {r.get("id"): r for r in svg.iter("{http://www.w3.org/2000/svg}rect") if r.get("id")}
        self.assertEqual(len(rects), 5 * 4)
        xy = cut(self.path("kvarxy.txt"))
        flux = {(i, j): xy[(i - 1) * 4 + j - 1][2] for i in range(1, 6) for j in range(1, 5)}
        hot, cold = max(flux, key=flux.get), min(flux, key=flux.get)
        self.assertGreater(flux[hot], flux[cold])

        def pixel(cell):
            r = rects["c%d-%d" % cell]
            x = float(r.get("x")) + float(r.get("width")) / 2
            y = float(r.get("y")) + float(r.get("height")) / 2
            got = rows[int(y)][int(x)]
            want = tuple(int(r.get("fill")[n:n + 2], 16) for n in (1, 3, 5))
            self.assertEqual(got, want, "cell %s drawn in its colour" % (cell,))
            return got

        self.assertGreater(luminance(pixel(hot)), luminance(pixel(cold)))
        # Cells keep their true extent: the first x cells are 1 wide, the next 2.
        r11, r31 = rects["c1-1"], rects["c3-1"]
        self.assertAlmostEqual(float(r31.get("width")) / float(r11.get("width")), 2.0, delta=0.01)

    def test_a_cut_file_of_another_run_is_refused(self):
        lines = open(self.path("kvarxz.txt"), newline="").read().split("\r\n")
        with open(self.path("kvarxz.txt"), "w", newline="") as f:
            f.write("\r\n".join(lines[1:]))
        res = run(KVARPLOT, self.dir)
        self.assertEqual(res.returncode, 1)
        self.assertIn("kvarxz.txt", res.stderr)
        self.assertEqual(res.stderr.count("\n"), 1)
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith((".svg", ".html"))], [])

    def test_one_scale_for_all_nine_unless_asked(self):
        def bar(name):
            svg = ET.parse(self.path(name)).getroot()
            ns = "{http://www.w3.org/2000/svg}"
            return ["".join(t.itertext()) for t in svg.iter(ns + "text") if t.get("x") == svg_bar_x(svg)]

        def svg_bar_x(svg):
            # the colour bar's labels stand right of its frame, which is the last rect without a fill colour
            frames = [r for r in svg.iter("{http://www.w3.org/2000/svg}rect") if r.get("fill") == "none"]
            return "%.2f" % (float(frames[-1].get("x")) + float(frames[-1].get("width")) + 8)

        names = ["kvar%s.svg" % n for n in ("xy", "xz", "yz", "xy1", "xz1", "yz1", "xy2", "xz2", "yz2")]
        self.assertEqual(run(KVARPLOT, self.dir).returncode, 0)
        shared = [bar(n) for n in names]
        self.assertTrue(all(b == shared[0] and b for b in shared), shared)
        with open(self.path("kvarxy.svg"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn(">x (cm)<", text)
        self.assertIn("flusso scalare", text)
        self.assertEqual(run(KVARPLOT, self.dir, "--per-panel", "--unit=m").returncode, 0)
        own = [bar(n) for n in names]
        self.assertNotEqual(len(set(map(tuple, own))), 1, own)
        with open(self.path("kvarxy.svg"), encoding="utf-8") as f:
            self.assertIn(">x (m)<", f.read())

    def test_an_unfinished_run_is_refused(self):
        # An interrupted run leaves empty cut files; a run in progress holds its deck locked.
        open(self.path("kvaryz2.txt"), "w").close()
        res = run(KVARPLOT, self.dir)
        self.assertEqual(res.returncode, 1)
        self.assertIn("kvaryz2.txt: il file è vuoto", res.stderr)
        res = subprocess.run(["flock", "-x", "kvar3d.dat", KVARPLOT], cwd=self.dir, capture_output=True,
                             encoding="utf-8")
        self.assertEqual(res.returncode, 1)
        self.assertIn("in esecuzione", res.stderr)
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith((".svg", ".html"))], [])

    def test_a_deck_with_other_centres_is_refused(self):
        with open(self.path("kvar3d.dat"), "w") as f:
            f.write(DECK.replace("6.0 3\n", "9.0 3\n"))
        res = run(KVARPLOT, self.dir)
        self.assertEqual(res.returncode, 1)
        self.assertIn("kvarxy.txt:9:", res.stderr)  # cell (3, 1): x = 3.5 became 4.0
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith((".svg", ".html"))], [])

    def test_a_plane_of_the_3d_file_is_drawn_as_its_cut(self):
        # The plane through x = 1.2 (cell 2, the mid cut of kvaryz.txt) is
        # the picture of that cut, cell for cell, on the same scale.
        self.assertEqual(run(KVAR3D, self.dir, "--vtk").returncode, 0)
        self.assertEqual(run(KVARPLOT, self.dir).returncode, 0)
        res = run(KVARPLOT, self.dir, "--plane", "x=1.2", "--plane=z=0.2")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.split(), ["kvarpiano-x2.svg", "kvarpiano-z1.svg"])

        def cells(name):
            svg = ET.parse(self.path(name)).getroot()
            return {r.get("id"): (r.get("x"), r.get("y"), r.get("width"), r.get("height"), r.get("fill"))
                    for r in svg.iter("{http://www.w3.org/2000/svg}rect") if r.get("id")}

        self.assertEqual(cells("kvarpiano-x2.svg"), cells("kvaryz.svg"))
        self.assertEqual(cells("kvarpiano-z1.svg"), cells("kvarxy1.svg"))
        with open(self.path("kvarpiano-x2.svg"), encoding="utf-8") as f:
            self.assertIn("kvar3d.vtk: x = 1.5, cella i = 2", f.read())

    def test_a_plane_needs_the_runs_own_3d_file(self):
        def refused(*args):
            before = sorted(os.listdir(self.dir))
            res = run(KVARPLOT, self.dir, *args)
            self.assertNotEqual(res.returncode, 0)
            self.assertEqual(res.stderr.count("\n"), 1, res.stderr)
            self.assertEqual(sorted(os.listdir(self.dir)), before)
            return res.stderr

        self.assertIn("kvar3d.vtk: impossibile leggere il file", refused("--plane", "x=1"))
        self.assertEqual(run(KVAR3D, self.dir, "--vtk").returncode, 0)
        self.assertIn("fuori dalla griglia", refused("--plane", "y=3.5"))
        self.assertIn("si attende x=V", refused("--plane", "w=1"))
        # The 3D file of another run: one flux changed in its last digits.
        with open(self.path("kvar3d.vtk")) as f:
            text = f.read()
        at = text.index("SCALARS phi")
        line_end = text.index("\n", text.index("LOOKUP_TABLE", at))
        first = text[line_end + 1:].split()[0]
        changed = text[:line_end + 1] + text[line_end + 1:].replace(first, repr(float(first) * 1.001), 1)
        with open(self.path("kvar3d.vtk"), "w") as f:
            f.write(changed)
        self.assertIn("non viene da questa esecuzione", refused("--plane", "z=1"))

    def test_a_run_removes_what_an_earlier_run_left(self):
        self.assertEqual(run(KVAR3D, self.dir, "--vtk").returncode, 0)
        self.assertEqual(run(KVARPLOT, self.dir).returncode, 0)
        self.assertEqual(run(KVARPLOT, self.dir, "--plane", "x=1").returncode, 0)
        open(self.path("kvar3d.det"), "w").close()
        open(self.path("notes.svg"), "w").close()  # not the program's: kept
        # A deck error touches nothing.
        with open(self.path("kvar3d.dat")) as f:
            deck = f.read()
        with open(self.path("kvar3d.dat"), "w") as f:
            f.write(deck.replace("tol\n1.0E-6", "tol\nzero"))
        before = sorted(os.listdir(self.dir))
        self.assertEqual(run(KVAR3D, self.dir).returncode, 1)
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        with open(self.path("kvar3d.dat"), "w") as f:
            f.write(deck)
        self.assertEqual(run(KVAR3D, self.dir).returncode, 0)
        left = sorted(f for f in os.listdir(self.dir) if not f.endswith(".txt"))
        self.assertEqual(left, ["kvar3d.dat", "kvar3d.ord", "kvar3d.out", "notes.svg"])

    def test_options(self):
        self.assertEqual(run(KVARPLOT, self.dir, "--help").returncode, 0)
        self.assertEqual(run(KVARPLOT, self.dir, "--version").stdout.split()[0], "kvarplot")
        res = run(KVARPLOT, self.dir, "--frobnicate")
        self.assertEqual(res.returncode, 2)
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith((".svg", ".html"))], [])
        self.assertEqual(run(KVARPLOT, self.dir, "--lin").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
