/*
 * Keeps a kernel-style resource tree whose nodes are linked by parent, child and sibling pointers,
 * with siblings in ascending start order, while two maps keyed by node address own the node and
 * name memory. request_region and add_window find a free slot with find_conflict, link a node made
 * by insert, and republish the root's first child to the mirrored global root. release_region and
 * remove_window unlink a node and then free its subtree. regions walks the links depth first, and
 * format and claimed build on that listing.
 */
#include "sim/kernel/resources/resource_tree.h"

#include <functional>

#include <fmt/format.h>

namespace sim::kernel {
namespace {

// The child of `parent` that overlaps [start, end], the parent itself when the range is not
// inside it, or null when the range is free; `link` is where a new node would be linked.
resource* find_conflict(resource* parent, std::uint64_t start, std::uint64_t end, resource**& link) {
    // An inverted range, or one not inside the parent, is reported as a conflict with the parent
    // itself.
    if (start > end || start < parent->start || end > parent->end) return parent;
    link = &parent->child;
    for (resource* at = parent->child; at != nullptr; at = at->sibling) {
        // Siblings are sorted by start, so once one starts past `end` no later one can overlap;
        // with children 0x10-0x1f and 0x40-0x4f, a claim of 0x20-0x2f stops at the second and
        // `link` is left at the first one's sibling pointer.
        if (at->start > end) return nullptr;
        if (at->end >= start) return at;
        link = &at->sibling;
    }
    return nullptr;
}

}  // namespace

ResourceTree::ResourceTree(std::string root_name, std::uint64_t end, unsigned long flags, int address_digits)
    : address_digits_(address_digits) {
    auto name = std::make_unique<std::string>(std::move(root_name));
    root_.start = 0;
    root_.end = end;
    // The name pointer stays valid because the string lives on the heap; moving its unique_ptr
    // into names_ does not move the characters.
    root_.name = name->c_str();
    root_.flags = flags;
    names_.emplace(&root_, std::move(name));
}

ResourceTree::~ResourceTree() { detach_mirror(); }

// The root is a member rather than an entry in nodes_, so it is checked separately.
bool ResourceTree::contains(const resource* node) const { return node == &root_ || nodes_.contains(node); }

resource* ResourceTree::insert(resource* parent, std::uint64_t start, std::uint64_t end,
                               std::string_view name, unsigned long flags) {
    // insert only allocates and records ownership; linking the node into the tree is left to the
    // caller, and `parent` is not used here.
    auto node = std::make_unique<resource>();
    auto text = std::make_unique<std::string>(name);
    resource* raw = node.get();
    raw->start = start;
    raw->end = end;
    raw->name = text->c_str();
    raw->flags = flags;
    names_.emplace(raw, std::move(text));
    nodes_.emplace(raw, std::move(node));
    (void)parent;
    return raw;
}

resource* ResourceTree::request_region(resource* parent, std::uint64_t start, std::uint64_t length,
                                       std::string_view name) {
    if (parent == nullptr) parent = &root_;
    if (!contains(parent) || length == 0) return nullptr;
    const std::uint64_t end = start + length - 1;
    if (end < start) return nullptr;  // wraps around the address space
    for (;;) {
        resource** link = nullptr;
        resource* conflict = find_conflict(parent, start, end, link);
        if (conflict == nullptr) {
            resource* node =
                insert(parent, start, end, name, (root_.flags & ~IORESOURCE_BUSY) | IORESOURCE_BUSY);
            node->parent = parent;
            // Linking at `link` keeps the siblings in start order.
            node->sibling = *link;
            *link = node;
            sync_mirror();
            return node;
        }
        // A window that is not busy takes the claim inside it; anything else refuses it.
        if (conflict == parent || (conflict->flags & IORESOURCE_BUSY) != 0) return nullptr;
        // Descends into the window and searches again with it as the parent.
        parent = conflict;
    }
}

resource* ResourceTree::add_window(std::uint64_t start, std::uint64_t length, std::string_view name) {
    if (length == 0 || start + length - 1 < start) return nullptr;
    resource** link = nullptr;
    // Windows are only placed directly under the root, and any overlap with an existing child
    // refuses them.
    if (find_conflict(&root_, start, start + length - 1, link) != nullptr) return nullptr;
    resource* node = insert(&root_, start, start + length - 1, name, root_.flags & ~IORESOURCE_BUSY);
    node->parent = &root_;
    node->sibling = *link;
    *link = node;
    sync_mirror();
    return node;
}

void ResourceTree::free_subtree(resource* node) {
    // Each sibling pointer is read before its node is freed. The caller must unlink `node` first,
    // because its parent's links are not touched here.
    for (resource* child = node->child; child != nullptr;) {
        resource* next = child->sibling;
        free_subtree(child);
        child = next;
    }
    names_.erase(node);
    nodes_.erase(node);
}

bool ResourceTree::release_region(resource* parent, std::uint64_t start, std::uint64_t length) {
    if (parent == nullptr) parent = &root_;
    if (!contains(parent) || length == 0) return false;
    const std::uint64_t end = start + length - 1;
    resource** link = &parent->child;
    // The loop advances through `*link`, so when `link` moves down into a window the scan
    // continues among that window's children.
    for (resource* at = *link; at != nullptr; at = *link) {
        if (at->start <= start && at->end >= end) {
            if ((at->flags & IORESOURCE_BUSY) == 0) {
                // A window covering the range is not the claim itself, so the search goes on below
                // it.
                link = &at->child;  // inside a window: look below it
                continue;
            }
            // A busy region that covers the range but is not exactly that range is not released.
            if (at->start != start || at->end != end) return false;
            // A busy region's own children (claims nested by their owner) go with it.
            *link = at->sibling;
            free_subtree(at);
            sync_mirror();
            return true;
        }
        link = &at->sibling;
    }
    return false;
}

bool ResourceTree::remove_window(resource* window) {
    if (window == nullptr || window == &root_ || !nodes_.contains(window)) return false;
    // Finds the pointer that leads to the window in its parent's child list so it can be unlinked.
    resource** link = &window->parent->child;
    while (*link != nullptr && *link != window) link = &(*link)->sibling;
    if (*link == nullptr) return false;
    *link = window->sibling;
    free_subtree(window);
    sync_mirror();
    return true;
}

std::vector<RegionInfo> ResourceTree::regions() const {
    std::vector<RegionInfo> out;
    std::function<void(const resource*, int)> walk = [&](const resource* node, int depth) {
        for (const resource* child = node->child; child != nullptr; child = child->sibling) {
            // A node with no name is listed as "<BAD>" rather than passing null to std::string.
            out.push_back(RegionInfo{child->start, child->end, child->name != nullptr ? child->name : "<BAD>",
                                     (child->flags & IORESOURCE_BUSY) != 0, depth});
            walk(child, depth + 1);
        }
    };
    walk(&root_, 0);
    return out;
}

std::string ResourceTree::format() const {
    std::string out;
    for (const RegionInfo& region : regions()) {
        // The empty string is padded to depth * 2 spaces, and addresses are zero-padded hex of
        // address_digits_ digits; at depth 1 with 4 digits, 0x3f8-0x3ff "serial" becomes "
        // 03f8-03ff : serial".
        out += fmt::format("{:{}}{:0{}x}-{:0{}x} : {}\n", "", region.depth * 2, region.start, address_digits_,
                           region.end, address_digits_, region.name);
    }
    return out;
}

bool ResourceTree::claimed(std::uint64_t start, std::uint64_t length, std::string_view name) const {
    for (const RegionInfo& region : regions()) {
        // Only an exact busy match counts; an empty `name` matches any owner.
        if (region.busy && region.start == start && region.end == start + length - 1 &&
            (name.empty() || region.name == name)) {
            return true;
        }
    }
    return false;
}

void ResourceTree::attach_mirror(resource* global_root) {
    mirror_ = global_root;
    sync_mirror();
}

void ResourceTree::detach_mirror() {
    // The mirror is cleared only while it still shows this tree's list, so a list attached by
    // another tree is left in place.
    if (mirror_ != nullptr && mirror_->child == root_.child) mirror_->child = nullptr;
    mirror_ = nullptr;
}

void ResourceTree::sync_mirror() {
    // Copying the first child is enough because the rest of the list hangs off it; it is called
    // after every change, since the root's first child may have changed.
    if (mirror_ != nullptr) mirror_->child = root_.child;
}

}  // namespace sim::kernel
