/*
 * Loads metadata text as YAML through a Python loader that limits nesting and the number of nodes
 * with aliases expanded. The loader's source is run once in a namespace of its own, and its load
 * function is kept for later calls. load_metadata_object() calls that function and turns YAML and
 * recursion errors into a chained MetadataError.
 */
#include "reader/metadata_loader.hpp"

#include <fmt/format.h>

#include <string>

#include "acq/storage/yaml_bounds.hpp"
#include "reader/errors.hpp"

namespace reader {
namespace {

// Python source of the loader; {max_depth} and {max_nodes} are filled in from acq::YamlBounds.
// Composing is bounded by depth (its recursion), then the node graph is walked without
// recursion, counting each node once per path to it, before safe_load's construction runs.
constexpr const char* kLoaderSource = R"py(
import yaml

MAX_DEPTH = {max_depth}
MAX_NODES = {max_nodes}


class BoundsError(yaml.YAMLError):
    # This module cannot be imported by name, so a pickled one (the cause of a MetadataError
    # sent from a Dask worker) comes back as the YAMLError it is, with its message.
    def __reduce__(self):
        return yaml.YAMLError, self.args


class BoundedLoader(yaml.SafeLoader):
    composing_depth = 0

    def compose_node(self, parent, index):
        self.composing_depth += 1
        try:
            if self.composing_depth > MAX_DEPTH + 1:
                raise BoundsError(f"nested deeper than {{MAX_DEPTH}} levels")
            return super().compose_node(parent, index)
        finally:
            self.composing_depth -= 1


def children(node):
    if isinstance(node, yaml.SequenceNode):
        return node.value
    if isinstance(node, yaml.MappingNode):
        return [part for pair in node.value for part in pair]
    return []


def check_shape(root):
    shapes = {{}}  # id of a finished node: (nodes with aliases expanded, collection levels)
    open_nodes = set()
    stack = [(root, False)]
    while stack:
        node, finished = stack.pop()
        key = id(node)
        if finished:
            open_nodes.discard(key)
            parts = [shapes[id(child)] for child in children(node)]
            size = 1 + sum(part[0] for part in parts)
            levels = 0
            if isinstance(node, yaml.CollectionNode):
                levels = 1 + max((part[1] for part in parts), default=0)
            if size > MAX_NODES:
                raise BoundsError(f"more than {{MAX_NODES}} nodes with aliases expanded")
            if levels > MAX_DEPTH:
                raise BoundsError(f"nested deeper than {{MAX_DEPTH}} levels with aliases expanded")
            shapes[key] = (size, levels)
            continue
        if key in shapes:
            continue
        if key in open_nodes:
            raise BoundsError("an alias refers to its own anchor (a cycle)")
        open_nodes.add(key)
        stack.append((node, True))
        stack.extend((child, False) for child in children(node))


def load(text):
    loader = BoundedLoader(text)
    try:
        root = loader.get_single_node()
        if root is None:
            return None
        check_shape(root)
        return loader.construct_document(root)
    finally:
        loader.dispose()
)py";

// The module-level `load` function of the loader source, made once and kept for the process.
PyObject* loader_function() {
    // Set only after the source has run and `load` was found, so a failure, such as yaml not being
    // installed, is met afresh on the next call. The interpreter lock guards it.
    static PyObject* load = nullptr;
    if (load)
        return load;
    acq::YamlBounds bounds;
    // Formatting turns each doubled brace into a single one: "{{MAX_DEPTH}}" reaches Python as the
    // f-string field "{MAX_DEPTH}". Any brace added to the source must be doubled too.
    std::string source =
        fmt::format(fmt::runtime(kLoaderSource), fmt::arg("max_depth", bounds.max_depth),
                    fmt::arg("max_nodes", bounds.max_expanded_nodes));
    nb::dict globals;
    // Supplies the import statement and names such as isinstance and max.
    globals["__builtins__"] = nb::module_::import_("builtins");
    // Becomes the __module__ of the classes the source defines.
    globals["__name__"] = nb::str("veskacq._metadata_loader");
    // One dict serves as globals and locals. With separate ones the definitions would land in the
    // locals, and load() could not find check_shape() when called.
    PyObject* result = PyRun_String(source.c_str(), Py_file_input, globals.ptr(), globals.ptr());
    if (!result)
        throw nb::python_error();
    Py_DECREF(result);
    // This pointer is borrowed from the dict, which goes away with this call, so the cache takes
    // its own reference. The function in turn keeps its globals alive.
    load = globals["load"].ptr();
    Py_INCREF(load);
    return load;
}

}  // namespace

nb::object load_metadata_object(nb::handle text) {
    // Outside the try block, so a failure to set up the loader is not reported as bad metadata.
    nb::handle load = loader_function();
    try {
        return load(text);
    } catch (nb::python_error& error) {
        // RecursionError is not a YAMLError, but PyYAML composes nested nodes by recursion and can
        // reach the interpreter's limit first when the caller's stack is already deep.
        if (!error.matches(nb::module_::import_("yaml").attr("YAMLError")) &&
            !error.matches(PyExc_RecursionError))
            throw;
        raise_metadata_error_from(error);
    }
}

}  // namespace reader
