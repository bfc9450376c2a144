"""The Python examples of the repository's README, run as a user would run
them (the program found through MONOTAP_PATH) against the scripted
program's clocked capture."""
import os
import re
import subprocess
import sys

import pytest

from conftest import PATIENCE, ROOT


def examples(heading, language):
    path = os.path.join(ROOT, "README.md")
    if not os.path.exists(path):
        pytest.skip("no README.md above")
    text = open(path, encoding="utf-8").read()
    start = text.index(f"\n## {heading}\n")
    end = text.find("\n## ", start + 1)
    return re.findall(rf"```{language}\n(.*?)```", text[start:end if end >= 0 else None], re.S)


@pytest.mark.parametrize("which, expected", [(0, r"RMS of 3 s: \d+\.\d{3}\n"), (1, r"\d+ samples\n")])
def test_the_readmes_python_examples_run_and_end_by_themselves(scripted, tmp_path, which, expected):
    code = examples("Use it from Python", "python")[which]
    program = tmp_path / "example.py"
    program.write_text(code)
    env = {**os.environ, "MONOTAP_PATH": scripted("clocked"), "PYTHONPATH": os.path.join(ROOT, "clients", "python")}
    run = subprocess.run([sys.executable, str(program)], env=env, capture_output=True, text=True,
                         timeout=PATIENCE, cwd=str(tmp_path))
    assert run.returncode == 0, f"the example: status {run.returncode}, {run.stdout}{run.stderr}"
    assert re.fullmatch(expected, run.stdout), f"the example printed {run.stdout!r}"
