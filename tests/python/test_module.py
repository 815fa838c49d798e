"""The kvar3d Python module against the program: the same answer to the last bit, the same errors.

Run by CTest (tests/CMakeLists.txt) with PYTHONPATH holding build/python and KVAR3D the program.
"""
import os
import signal
import subprocess
import threading

import numpy as np
import pytest

import kvar3d

KVAR3D = os.environ["KVAR3D"]
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "kvar3d.dat")


def program_phi(folder, deck_text, *args):
    """Runs the program on a deck with --vtk and reads phi back from kvar3d.vtk, [i, j, k] from 0."""
    with open(os.path.join(folder, "kvar3d.dat"), "w") as f:
        f.write(deck_text)
    run = subprocess.run([KVAR3D, "--vtk", "--quiet", *args], cwd=folder, capture_output=True, text=True)
    text = open(os.path.join(folder, "kvar3d.vtk")).read()
    dims = [int(v) - 1 for v in text.split("DIMENSIONS", 1)[1].split("\n", 1)[0].split()]
    body = text.split("SCALARS phi double 1\nLOOKUP_TABLE default\n", 1)[1].split()
    n = dims[0] * dims[1] * dims[2]
    return run, np.array([float(v) for v in body[:n]]).reshape(dims[::-1]).transpose(2, 1, 0)


def duct(order=4, tol=1e-6):
    return kvar3d.Problem(
        x=[(4.0, 4), (6.0, 3)], y=[(5.0, 5)], z=[(3.0, 3), (7.0, 7)], background=(1.0, 0.8, 0.0),
        regions=[kvar3d.Box(x=(0, 2), y=(0, 2), z=(0, 3), sigt=1.0, sigs=0.8, q=1.0),
                 kvar3d.Cylinder(x=1.0, y=1.0, radius=0.8, z=(3, 10), sigt=0.0, sigs=0.0)],
        faces=(-1, 0, -1, 0, 0, 0), order=order, tol=tol, title="a duct from the source")


@pytest.mark.parametrize("options, args", [
    ({}, []),
    ({"accelerate": True, "quadrature": "3x4"}, ["--accelerate", "--quadrature=3x4"]),
    ({"accelerate": True, "problem_quadrature": "2x5"}, ["--accelerate", "--quadrature=2x5"]),
    ({"first_collision": 8, "relative": True}, ["--first-collision=8", "--relative"]),
    ({"scheme": "ld"}, ["--scheme=ld"]),
    ({"scheme": "ld", "accelerate": True, "relative": True}, ["--scheme=ld", "--accelerate", "--relative"]),
])
def test_the_programs_answer_to_the_last_bit(tmp_path, options, args):
    p = duct()
    p.quadrature = options.pop("problem_quadrature", None)
    r = kvar3d.solve(p, **options)
    run, phi = program_phi(str(tmp_path), p.text(), *args)
    assert run.returncode == 0, run.stderr
    assert r.phi.shape == phi.shape == p.cells
    assert np.array_equal(r.phi, phi)
    listing = open(tmp_path / "kvar3d.out").read()
    assert r.passes == listing.count("Errphi") == len(r.errphi)
    assert r.converged and r.errphi[-1] < 1e-6


def test_a_deck_read_and_one_written_are_the_programs_problems(tmp_path):
    p = kvar3d.read_deck(EXAMPLE)
    assert p.cells == (9, 10, 8)
    r = kvar3d.solve(p)
    _, phi = program_phi(str(tmp_path), open(EXAMPLE).read())
    assert np.array_equal(r.phi, phi)
    assert not r.phi.flags.owndata  # the solver's own array, not a copy
    assert r.phi[0, 0, 0] == phi[0, 0, 0] and r.x[0] < r.x[1] and len(r.x_edges) == 10
    # A problem built here, written, and run by the program: the same flux.
    duct().write_deck(tmp_path / "written.dat")
    again = kvar3d.read_deck(tmp_path / "written.dat")
    _, phi = program_phi(str(tmp_path), open(tmp_path / "written.dat").read())
    assert np.array_equal(kvar3d.solve(again).phi, phi)
    assert abs(r.balance["residual"]) < 1e-4 and len(r.balance["out"]) == 6


def test_detectors_as_the_program_writes_them(tmp_path):
    p = duct()
    points = [("near", 1.0, 1.0, 1.0), ("duct", 1.0, 1.0, 8.5), ("far", 9.5, 4.5, 9.5)]
    r = kvar3d.solve(p, first_collision=8, detectors=points)
    with open(tmp_path / "d.txt", "w") as f:
        f.writelines("%s %r %r %r\n" % d for d in points)
    run, _ = program_phi(str(tmp_path), p.text(), "--first-collision=8", "--detectors", str(tmp_path / "d.txt"))
    assert run.returncode == 0, run.stderr
    lines = [l.split() for l in open(tmp_path / "kvar3d.det") if not l.startswith("#")]
    for got, line in zip(r.detectors, lines):
        assert got["label"] == line[0] and [c + 1 for c in got["cell"]] == [int(v) for v in line[4:7]]
        assert ["%14.7E" % got[k] for k in ("phi", "uncollided", "last_flight")] == ["%14.7E" % float(v) for v in line[7:10]]
    assert len(r.detectors) == 3 and any("rivelatori" in w for w in r.warnings)


def test_the_programs_errors():
    with pytest.raises(kvar3d.DeckError) as e:
        kvar3d.Problem(x=[(1.0, 1)], y=[(1.0, 1)], z=[(1.0, 1)], background=(1, 0.5, 1), order=5)
    assert e.value.line == 2 and "nord = 5 non previsto" in e.value.message
    with pytest.raises(kvar3d.DeckError) as e:
        kvar3d.Problem(x=[(1.0, 0)], y=[(1.0, 1)], z=[(1.0, 1)], background=(1, 0.5, 1))
    assert e.value.line == 4 and "nessuna cella lungo x" in e.value.message
    # Not converged: the program's words, and what was reached.
    with pytest.raises(kvar3d.SolveError) as e:
        kvar3d.solve(duct(), max_passes=3)
    assert "l'iterazione non converge: dopo 3 iterazioni" in str(e.value)
    assert e.value.result.passes == 3 and e.value.result.phi.shape == (7, 5, 10)
    with pytest.raises(ValueError):
        kvar3d.solve(duct(), quadrature="8y12")
    with pytest.raises(ValueError):
        kvar3d.solve(duct(), scheme="step")


def test_other_threads_run_while_it_solves_and_ctrl_c_stops_it():
    # c = 0.999 in a reflecting box at tol 1E-14: tens of thousands of passes.
    slow = kvar3d.Problem(x=[(20.0, 20)], y=[(20.0, 20)], z=[(20.0, 20)], background=(1.0, 0.999, 1.0),
                          faces=(-1, -1, -1, -1, 0, 0), order=8, tol=1e-14)
    ticks, done = [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count, daemon=True)
    t.start()
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            kvar3d.solve(slow, max_passes=999999)
    finally:
        timer.cancel()
        done.set()
        t.join()
    assert ticks[0] > 1000  # the counting thread held the GIL while the solver ran
    # Stopped while the rays are traced, before any pass.
    traced = kvar3d.Problem(x=[(20.0, 20)], y=[(20.0, 20)], z=[(20.0, 20)], background=(1.0, 0.5, 0.0),
                            regions=[kvar3d.Box(x=(0, 4), y=(0, 4), z=(0, 4), sigt=1.0, sigs=0.5, q=1.0)])
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            kvar3d.solve(traced, first_collision=64)
    finally:
        timer.cancel()


def test_the_warnings_are_the_programs(tmp_path):
    # A 40 mfp slab at an absolute tol: the deck's finding before the first pass and the remaining
    # error at the end, as the program says them on standard error (the deck's name aside).
    slab = kvar3d.Problem(x=[(2.0, 2)], y=[(2.0, 2)], z=[(40.0, 40)], background=(1.0, 0.9, 0.0),
                          regions=[kvar3d.Box(x=(0, 2), y=(0, 2), z=(0, 10), sigt=1.0, sigs=0.9, q=1.0)],
                          faces=(-1, -1, -1, -1, 0, 0), order=8, tol=1e-4)
    r = kvar3d.solve(slab)
    with open(tmp_path / "kvar3d.dat", "w") as f:
        f.write(slab.text())
    run = subprocess.run([KVAR3D, "--quiet"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    said = [line.split(": ", 1)[1] if line.startswith("kvar3d.dat:") else line for line in run.stderr.splitlines()]
    ours = [w.split(": ", 1)[1] if w.startswith("<problem>:") else w for w in r.warnings]
    assert any("errore residuo stimato" in w for w in ours)
    assert ours == said

    # In English, as the program with --lang=en says them; errors too; and back.
    try:
        kvar3d.set_language("en")
        assert kvar3d.language() == "en"
        english = kvar3d.solve(slab).warnings
        run = subprocess.run([KVAR3D, "--quiet", "--lang=en"], cwd=tmp_path, capture_output=True, text=True)
        said = [line.split(": ", 1)[1] if line.startswith("kvar3d.dat:") else line for line in run.stderr.splitlines()]
        assert [w.split(": ", 1)[1] if w.startswith("<problem>:") else w for w in english] == said
        assert any("estimated remaining error" in w for w in english)
        (tmp_path / "short.dat").write_text("title\n")
        with pytest.raises(kvar3d.DeckError, match="the file ends here: missing the sizes line"):
            kvar3d.read_deck(tmp_path / "short.dat")
        with pytest.raises(ValueError, match="language"):
            kvar3d.set_language("fr")
    finally:
        kvar3d.set_language("it")
    assert kvar3d.solve(slab).warnings == r.warnings


def program_field(folder, name):
    """A cell field of kvar3d.vtk in a run's folder, [i, j, k] from 0."""
    text = open(os.path.join(folder, "kvar3d.vtk")).read()
    dims = [int(v) - 1 for v in text.split("DIMENSIONS", 1)[1].split("\n", 1)[0].split()]
    body = text.split("SCALARS %s double 1\nLOOKUP_TABLE default\n" % name, 1)[1].split()
    n = dims[0] * dims[1] * dims[2]
    return np.array([float(v) for v in body[:n]]).reshape(dims[::-1]).transpose(2, 1, 0)


def test_error_bars_are_the_programs(tmp_path):
    p = duct()
    r = kvar3d.solve(p, error_bars=True, accelerate=True)
    run, phi = program_phi(str(tmp_path), p.text(), "--error-bars", "--accelerate")
    assert run.returncode == 0, run.stderr
    assert np.array_equal(r.phi, phi)
    for name in ("err_mesh", "err_dirs", "err_iter"):
        assert getattr(r, name).shape == r.phi.shape
        assert np.array_equal(getattr(r, name), program_field(str(tmp_path), name)), name
    assert any(w.startswith("kvar3d: barre d'errore: errore relativo stimato") for w in r.warnings)
    assert not hasattr(kvar3d.solve(p), "err_mesh")


def test_a_problems_values_read_set_and_replaced(tmp_path):
    p = kvar3d.read_deck(EXAMPLE)
    assert p.x == [(10.0, 5), (20.0, 4)] and p.y == [(30.0, 10)] and p.z == [(40.0, 8)]
    assert p.background == (1.0, 0.5, 0.0) and p.faces == (0.0, -1.0, 0.0, 0.0, 0.0, 0.0)
    assert p.order == 4 and p.tol == 1e-5 and p.title.startswith("test problem")
    assert [type(r).__name__ for r in p.regions] == ["Box", "Cylinder"]
    # Rebuilt from its values, the read deck is the same problem to the last bit.
    built = kvar3d.Problem(x=p.x, y=p.y, z=p.z, background=p.background, regions=p.regions, faces=p.faces,
                           order=p.order, tol=p.tol)
    assert np.array_equal(kvar3d.solve(built).phi, kvar3d.solve(p).phi)
    # One value changed, in place or in a copy: the program's answer to the changed deck.
    q = p.replace(tol=1e-3, x=[(10.0, 5), (20.0, 8)])
    assert q.cells == (13, 10, 8) and p.cells == (9, 10, 8) and p.tol == 1e-5
    p.tol = 1e-3
    p.x = [(10.0, 5), (20.0, 8)]
    p.regions[0].q = 2.0  # changed within: the deck's text follows
    _, phi = program_phi(str(tmp_path), p.text())
    assert np.array_equal(kvar3d.solve(p).phi, phi)
    assert "2.0" in p.text().split("\n")[-8]
    # Wrong forms name the argument and the form expected; the problem stays as it was.
    for name, value, said in [("x", [10.0], "x: a list of intervals (width, cells)"),
                              ("background", (1.0, 0.5), "background: three numbers"),
                              ("faces", 0.0, "faces: six numbers"),
                              ("regions", [(0, 1)], "regions: a list of Box and Cylinder"),
                              ("tol", -1, "tol: a positive number")]:
        with pytest.raises(ValueError) as e:
            setattr(p, name, value)
        assert str(e.value).startswith(said), str(e.value)
        with pytest.raises(ValueError):
            kvar3d.Problem(**{**dict(x=[(1.0, 1)], y=[(1.0, 1)], z=[(1.0, 1)], background=(1, 0.5, 1)), name: value})
    with pytest.raises(kvar3d.DeckError) as e:
        p.z = [(0.0, 3)]
    assert "larghezza non positiva" in e.value.message and p.z == [(40.0, 8)]
    with pytest.raises(TypeError):
        p.replace(colour="red")
