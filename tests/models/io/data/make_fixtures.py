"""Writes the stock-PyTorch and NumPy fixtures of the model I/O tests.

Run from this directory with a Python that has torch and numpy (the fixtures here were written by
torch 1.13 and numpy 1.24). The test suite only reads the results; it never needs Python.
"""
import collections
import io

import numpy as np
import torch


def plain_tree():
    base = torch.arange(10, dtype=torch.float32)
    return {
        "float32": torch.tensor([[1.0, -2.5, 3.25], [0.0, 1e-3, 7.0]]),
        "float16": torch.tensor([0.5, -1.0, 65504.0], dtype=torch.float16),
        "float64": torch.tensor([3.141592653589793], dtype=torch.float64),
        "int64": torch.tensor([-(2**40), 0, 2**40], dtype=torch.int64),
        "int32": torch.tensor([[-7, 8]], dtype=torch.int32),
        "uint8": torch.tensor([0, 128, 255], dtype=torch.uint8),
        "bool": torch.tensor([True, False, True]),
        "scalar": torch.tensor(2.5),
        "empty": torch.zeros(0, 4),
        "transposed": torch.arange(6, dtype=torch.float32).reshape(2, 3).t(),
        "view_a": base[2:5],
        "view_b": base.view(2, 5),
        "numbers": [0, 255, 256, 65535, 65536, -1, 2**31, -(2**31) - 1, 2**62, -(2**63), 1.5, -0.0],
        "text": "Grüße, 世界 🎮",
        "flags": (True, False, None),
        "nested": {"a": {"b": [1, [2, [3]]], "c": ()}, "d": [{"e": 1.25}]},
        "ordered": collections.OrderedDict([("z", 1), ("a", torch.ones(2))]),
        "int_keys": {0: "zero", 7: [1, 2], -3: None},
        "long_list": list(range(1200)),
    }


def exact_tree():
    """A tree whose archive bytes the C++ writer reproduces exactly: every string is distinct and
    no two tensors share a storage (Python would write such a storage once)."""
    return {
        "f32": torch.tensor([[1.0, -2.5, 3.25], [0.0, 1e-3, 7.0]]),
        "f16": torch.tensor([0.5, -1.0, 65504.0], dtype=torch.float16),
        "f64": torch.tensor([3.141592653589793], dtype=torch.float64),
        "i64": torch.tensor([-(2**40), 0, 2**40], dtype=torch.int64),
        "i32": torch.tensor([[-7, 8]], dtype=torch.int32),
        "u8": torch.tensor([0, 128, 255], dtype=torch.uint8),
        "b": torch.tensor([True, False, True]),
        "zero_dim": torch.tensor(2.5),
        "no_rows": torch.zeros(0, 4),
        "ints": [0, 255, 256, 65535, 65536, -1, 2**31, -(2**31) - 1, 2**62, -(2**63)],
        "reals": [1.5, -0.0, 1e300],
        "words": "Grüße, 世界 🎮",
        "trio": (True, False, None),
        "pair": (1, 2),
        "four": (1, 2, 3, 4),
        "deep": {"inner": {"list": [1, [2, [3]]], "nothing": ()}, "more": [{"x": 1.25}]},
        "od": collections.OrderedDict([("zz", 1), ("ones", torch.ones(2))]),
        "by_index": {0: "first", 7: [1, 2], -3: None},
        "many": list(range(1200)),
    }


def main():
    with open("py_exact.pt", "wb") as f:
        buffer = io.BytesIO()  # archive folder "archive", as the C++ writer names it
        torch.save(exact_tree(), buffer)
        f.write(buffer.getvalue())

    torch.save(plain_tree(), "py_plain.pt")
    torch.save(plain_tree(), "py_plain_protocol4.pt", pickle_protocol=4)

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.LayerNorm(2))
    torch.save(model.state_dict(), "py_state_dict.pt")

    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.05)
    model(torch.ones(4, 3)).sum().backward()
    optimizer.step()
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=3, eta_min=5e-5)
    schedule.step()
    torch.save(
        {
            "artifact_kind": "training_checkpoint",
            "epoch": 1,
            "val_loss": None,
            "optimizer_state": optimizer.state_dict(),
            "scheduler_state": schedule.state_dict(),
            "config": {"model": {"d_model": 8}, "keybinds": []},
            "model_state": model.state_dict(),
        },
        "py_checkpoint.pt",
    )

    # Harmless objects whose classes are outside the plain-data set.
    torch.save({"counts": collections.Counter("aab")}, "py_counter.pt")
    torch.save({"layer": torch.nn.Linear(1, 1)}, "py_module.pt")

    np.save("np_f2.npy", np.array([[0.5, -1.0, 2.0], [65504.0, 0.0, -0.25]], dtype="<f2"))
    np.save("np_f4.npy", np.arange(12, dtype="<f4").reshape(3, 4) / 4)
    np.save("np_f8.npy", np.array([1e-300, -2.5], dtype="<f8"))
    np.save("np_i8.npy", np.array([-(2**62), -1, 0, 2**62], dtype="<i8"))
    np.save("np_i4.npy", np.array([[1, -2], [3, -4]], dtype="<i4"))
    np.save("np_u1.npy", np.array([[0, 1, 255]], dtype="|u1"))
    np.save("np_b1.npy", np.array([True, False, False, True]))
    np.save("np_scalar.npy", np.array(7.5, dtype="<f4"))
    np.save("np_empty.npy", np.zeros((0, 5), dtype="<f4"))
    with open("np_v2.npy", "wb") as f:
        np.lib.format.write_array(f, np.array([1, 2, 3], dtype="<i8"), version=(2, 0))
    np.save("np_big_endian.npy", np.array([1.0, 2.0], dtype=">f4"))
    np.save("np_fortran.npy", np.asfortranarray(np.arange(6, dtype="<f4").reshape(2, 3)))
    np.save("np_complex.npy", np.array([1 + 2j], dtype="<c8"))


if __name__ == "__main__":
    main()
