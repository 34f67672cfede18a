"""tools/amp_factory.py's train command: what a retraining of a factory model is given when its command line
leaves a setting out, and what it does with a start it cannot use. The training itself is not run here: the
tool's train() is replaced by one that records what it was asked for."""
import json
import sys

import pytest

from engine_test_support import REPO

sys.path.insert(0, str(REPO / "tools"))
import amp_factory  # noqa: E402
import zabank  # noqa: E402


def last_row_settings(index):
    """(dense, comb, weight) of model `index`'s last RETRAINED row, as train() reads a row."""
    row = [r for r in amp_factory.RETRAINED if r[0] == index][-1]
    return tuple((list(row[4:]) + [0.0, 0.0, amp_factory.HARMONIC_WEIGHT][len(row[4:]):])[:3])


@pytest.fixture
def asked(monkeypatch):
    """The settings each train() call of the command got, per model; nothing is trained, written or judged."""
    calls = {}

    def train(index, steps, threads, start_from=None, log=None, family=None, dense=0.0, comb=0.0,
              weight=amp_factory.HARMONIC_WEIGHT):
        calls[index] = dict(steps=steps, start_from=start_from, family=family, dense=dense, comb=comb,
                            weight=weight)
        return family, None, None, None, amp_factory.stage_plan()[index]

    monkeypatch.setattr(amp_factory, "train", train)
    monkeypatch.setattr(amp_factory, "write_model", lambda *a: None)
    monkeypatch.setattr(amp_factory, "judge", lambda index: ([], []))
    return calls


# Model 8's last row evened half its excerpts; model 12's put every steady tone at COMB_HZ, weighted 0.5; model
# 1's has no shares; model 2 was never retrained.
@pytest.mark.parametrize("index, given, expected", [
    (8, [], last_row_settings(8)),
    (12, [], last_row_settings(12)),
    (1, [], (0.0, 0.0, amp_factory.HARMONIC_WEIGHT)),
    (2, [], (0.0, 0.0, amp_factory.HARMONIC_WEIGHT)),
    (12, ["--dense", "0.25"], (0.25,) + last_row_settings(12)[1:]),
    (12, ["--comb", "0.5", "--weight", "0.05"], (0.0, 0.5, 0.05)),
    (8, ["--dense", "0"], (0.0, 0.0, amp_factory.HARMONIC_WEIGHT)),
])
def test_a_retraining_keeps_the_settings_of_the_models_last_row_it_does_not_give(asked, index, given, expected):
    assert last_row_settings(8)[0] == 0.5 and last_row_settings(12)[1:] == (1.0, 0.5)
    amp_factory.main(["train", "--only", str(index), "--steps", "1", "--start", str(index)] + given)
    got = asked[index]
    assert (got["dense"], got["comb"], got["weight"]) == pytest.approx(expected), got


def test_a_start_from_a_model_of_another_family_is_refused_before_training(tmp_path):
    """Model 2 is an a2_full model; its weights cannot start an a1_standard training, which without the refusal
    silently began from the seeded initial weights at the fine-tuning rate."""
    with open(amp_factory.model_path(2)) as f:
        assert zabank.family_of(json.load(f)) == "a2_full"
    with pytest.raises(SystemExit) as refused:
        amp_factory.train(8, 1, 1, amp_factory.model_path(2), family="a1_standard")
    assert "a2_full" in str(refused.value) and "a1_standard" in str(refused.value), refused.value
    # The same architecture and family but another configuration (a changed head scale) is refused too.
    with open(amp_factory.model_path(8)) as f:
        other = json.load(f)
    other["config"]["head_scale"] = other["config"]["head_scale"] * 2
    (tmp_path / "other.nam").write_text(json.dumps(other))
    with pytest.raises(SystemExit) as refused:
        amp_factory.train(8, 1, 1, str(tmp_path / "other.nam"), family="a1_standard")
    assert "configuration" in str(refused.value), refused.value


def test_every_retrained_row_starts_from_a_model_of_its_own_family():
    """Replayed in order, each row with a start finds there a model of its own family (the plan's family for a
    model of the first scheme), so the refusal leaves every committed training as it ran."""
    family = {i: plan[0] for i, plan in enumerate(zabank.MODEL_PLAN)}
    for row in amp_factory.RETRAINED:
        index, fam, _, origin = row[:4]
        assert origin is None or family[origin] == fam, row
        family[index] = fam
