#!/usr/bin/env python3
"""Finds include circles that span two folders of src/.

A unit is a source file together with its header (src/a/b.h and src/a/b.cpp are the unit a/b).
Unit A uses unit B when a file of A includes a header of B. A circle is a set of units that all
reach each other through such uses (a strongly connected set); one whose units lie in more than
one folder is reported, and the script exits with 1. Circles inside one folder are allowed.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def units(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            stem, ext = os.path.splitext(name)
            if ext not in ('.h', '.cpp', '.hpp', '.inl'):
                continue
            path = os.path.join(folder, name)
            unit = os.path.relpath(os.path.join(folder, stem), root)
            found.setdefault(unit, []).append(path)
    return found


def uses(root, found):
    edges = {unit: set() for unit in found}
    for unit, paths in found.items():
        for path in paths:
            with open(path, encoding='utf-8', errors='replace') as source:
                for line in source:
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = os.path.splitext(os.path.normpath(match.group(1)))[0]
                    if target in found and target != unit:
                        edges[unit].add(target)
    return edges


def circles(edges):
    # Tarjan's strongly connected components, iterative so deep chains do not hit the limit.
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else 'src'
    found = units(root)
    edges = uses(root, found)
    status = 0
    for component in circles(edges):
        folders = sorted({os.path.dirname(unit) for unit in component})
        if len(folders) < 2:
            continue
        status = 1
        print('include circle across ' + ', '.join(folders) + ':', file=sys.stderr)
        for unit in component:
            inside = sorted(edges[unit] & set(component))
            print('  %s -> %s' % (unit, ', '.join(inside)), file=sys.stderr)
    return status


if __name__ == '__main__':
    sys.exit(main())
