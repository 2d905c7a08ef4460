import importlib
import inspect
import sys

import pytest

from conftest import run_child

DOC = "Velmar \u2014 the metering layer for AI agents (in-process Python middleware)."


class TestModule:
    def test_docstring_bytes(self, vg):
        assert vg.__doc__ == DOC
        assert len(vg.__doc__.encode("utf-8")) == 75

    def test_all_lists_names_in_the_order_they_were_added(self, vg):
        assert vg.__all__ == [
            "__doc__",
            "VelmarProviderError",
            "wire_contract_version",
            "chat_contract_version",
            "chat_contract_minor",
            "parse_usage",
            "provider_spec",
            "provider_descriptor_json",
            "provider_models_json",
            "chat_contract_schema_json",
            "ProviderRuntime",
            "TypedProvider",
            "TypedEventStreamIter",
            "Gateway",
        ]
        for name in vg.__all__[1:]:
            assert hasattr(vg, name)

    def test_classes_report_builtins_as_their_module(self, vg):
        for name in ("ProviderRuntime", "TypedProvider", "TypedEventStreamIter", "Gateway"):
            assert getattr(vg, name).__module__ == "builtins"
            assert getattr(vg, name).__name__ == name
        assert vg.TypedProvider.__doc__ == (
            "A persistent provider handle accepting and returning Velmar chat-contract v1 JSON "
            "documents.")
        assert vg.ProviderRuntime.__doc__.startswith("A persistent typed provider factory.")
        assert vg.Gateway.__doc__.startswith("In-process metering middleware")

    def test_provider_error_class(self, vg):
        cls = vg.VelmarProviderError
        assert issubclass(cls, RuntimeError)
        assert cls.__module__ == "velmar_gateway"
        assert cls.__name__ == "VelmarProviderError"
        assert cls.__doc__.startswith("Provider-boundary error.")

    def test_reimport_gives_the_same_classes(self, vg):
        saved = sys.modules.pop("velmar_gateway")
        try:
            again = importlib.import_module("velmar_gateway")
            assert again is not saved
            assert again.VelmarProviderError is saved.VelmarProviderError
            for name in ("ProviderRuntime", "TypedProvider", "TypedEventStreamIter", "Gateway"):
                assert getattr(again, name) is getattr(saved, name)
            assert again.parse_usage is not saved.parse_usage
            assert again.__all__ == saved.__all__
        finally:
            sys.modules["velmar_gateway"] = saved

    def test_import_starts_no_thread(self):
        # Counted by the kernel, which sees native threads too; in a fresh
        # interpreter, so that no other test's threads are counted.
        child = run_child(
            "import os\n"
            "before = len(os.listdir('/proc/self/task'))\n"
            "import velmar_gateway\n"
            "print(before, len(os.listdir('/proc/self/task')))\n")
        before, after = child.stdout.split()
        assert after == before, child.stderr

    def test_import_starts_no_native_thread(self):
        # Counted by the kernel, so runtime threads that Python does not know of show too.
        from conftest import run_child

        child = run_child(
            "import os; before = len(os.listdir('/proc/self/task')); import velmar_gateway; "
            "vg = velmar_gateway.ProviderRuntime(); "
            "print(before, len(os.listdir('/proc/self/task')))")
        assert child.returncode == 0, child.stderr
        before, after = child.stdout.split()
        assert before == after

    def test_sub_interpreter_import_is_refused(self):
        from conftest import run_child

        child = run_child(
            "import _xxsubinterpreters as s\n"
            "i = s.create()\n"
            "try:\n"
            "    s.run_string(i, 'import velmar_gateway')\n"
            "except s.RunFailedError as e:\n"
            "    print(e)\n")
        assert child.returncode == 0, child.stderr
        assert child.stdout.startswith("<class 'ImportError'>: velmar_gateway cannot be imported "
                                       "in a sub-interpreter")


class TestVersions:
    def test_values(self, vg):
        assert vg.wire_contract_version() == "1"
        assert vg.chat_contract_version() == "1"
        assert vg.chat_contract_minor() == 10
        assert type(vg.chat_contract_minor()) is int

    @pytest.mark.parametrize(
        "name", ["wire_contract_version", "chat_contract_version", "chat_contract_minor"]
    )
    def test_signature_is_empty(self, vg, name):
        assert str(inspect.signature(getattr(vg, name))) == "()"

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda vg: vg.wire_contract_version(1),
             "wire_contract_version() takes 0 positional arguments but 1 was given"),
            (lambda vg: vg.chat_contract_version(1, 2),
             "chat_contract_version() takes 0 positional arguments but 2 were given"),
            (lambda vg: vg.chat_contract_minor(x=1),
             "chat_contract_minor() got an unexpected keyword argument 'x'"),
        ],
        ids=["one_positional", "two_positional", "keyword"],
    )
    def test_arguments_are_refused_in_cpythons_words(self, vg, call, message):
        with pytest.raises(TypeError) as info:
            call(vg)
        assert str(info.value) == message

    def test_wording_matches_a_python_function(self):
        def wire_contract_version():
            return "1"

        with pytest.raises(TypeError) as info:
            wire_contract_version(1)
        assert str(info.value).endswith(
            "wire_contract_version() takes 0 positional arguments but 1 was given"
        )
