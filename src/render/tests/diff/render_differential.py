#!/usr/bin/env python3
"""Differential test of the renderer against a plain reference written here.

Usage: render_differential.py <render_probe> <css_values.cpp>

The reference reads CSS values, style sheets, comments and walks a parsed
tree exactly as the renderer is meant to, without its shortcuts (style index,
inline-style fast path, explicit-stack walk over the parsed DOM, link text
offsets). Random inputs from small alphabets of the interesting characters
and tags go to both; any difference fails the test. The probe also dumps the
tree it rendered, so the reference walks the same tree and parsing is not
under test here. The named-colour table is read from the C++ source.
"""
import math
import random
import re
import subprocess
import sys

NAMED = {}

# Unicode White_Space, and the white space of trimming (White_Space plus U+2800).
WHITE_SPACE = set([0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                  [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
SPACE = WHITE_SPACE | {0x2800}


def is_space(c):
    return ord(c) in SPACE


def trim(s, chars=SPACE):
    b, e = 0, len(s)
    while b < e and ord(s[b]) in chars:
        b += 1
    while e > b and ord(s[e - 1]) in chars:
        e -= 1
    return s[b:e]


def lower(s):
    return ''.join(chr(ord(c) + 32) if 'A' <= c <= 'Z' else c for c in s)


def strip_comments(t):
    out, pos = '', 0
    while True:
        o = t.find('/*', pos)
        if o < 0:
            return out + t[pos:]
        out += t[pos:o]
        c = t.find('*/', o + 2)
        if c < 0:
            return out
        pos = c + 2


NUMBER = re.compile(r'[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)')


def parse_number(t):
    m = NUMBER.match(t)
    if not m:
        return None
    try:
        v = float(m.group(0))
    except OverflowError:
        v = math.inf
    return v, t[m.end():]


def parse_length_px(t):
    n = parse_number(trim(t))
    if not n:
        return None
    v, unit = n[0], lower(n[1])
    if unit in ('', 'px'):
        return v
    if unit == 'pt':
        return v * 4 / 3
    if unit in ('em', 'rem'):
        return v * 16
    return None


def colour_component(t):
    n = parse_number(trim(t))
    if not n:
        return None
    v, unit = n
    if unit == '%':
        v = v / 100 * 255
    elif unit != '':
        return None
    return int(min(max(math.floor(v + 0.5), 0), 255))


def parse_colour(t):
    s = lower(trim(t))
    if s.startswith('#'):
        d = s[1:]
        if not all(c in '0123456789abcdef' for c in d):
            return None
        if len(s) in (4, 5):
            if len(s) == 5 and d[3] == '0':
                return None
            return tuple(int(d[i], 16) * 17 for i in range(3))
        if len(s) in (7, 9):
            if len(s) == 9 and int(d[6:8], 16) == 0:
                return None
            return tuple(int(d[i:i + 2], 16) for i in (0, 2, 4))
        return None
    if ((len(s) > 5 and s.startswith('rgba(')) or (len(s) > 4 and s.startswith('rgb('))) and s.endswith(')'):
        inner = s[s.index('(') + 1:-1]
        alpha, channels = None, inner
        if '/' in inner:
            k = inner.index('/')
            alpha, channels = inner[k + 1:], inner[:k]
        pieces, cur = [], ''
        for c in channels:
            if c == ',' or is_space(c):
                if cur:
                    pieces.append(cur)
                cur = ''
            else:
                cur += c
        if cur:
            pieces.append(cur)
        if alpha is not None:
            if len(pieces) != 3:
                return None
        elif len(pieces) in (3, 4):
            if len(pieces) == 4:
                alpha = pieces[3]
        else:
            return None
        rgb = [colour_component(p) for p in pieces[:3]]
        if None in rgb:
            return None
        if alpha is not None:
            n = parse_number(trim(alpha))
            if n:
                a = n[0] / 100 if n[1] == '%' else n[0] if n[1] == '' else None
                if a is not None and a <= 0:
                    return None
        return tuple(rgb)
    return NAMED.get(s)


def is_word(c):
    return c.isascii() and (c.isalnum() or c in '-_')


def first_colour_token(v):
    s, i = lower(trim(v)), 0
    while i < len(s):
        c = s[i]
        if c == '#':
            j = i + 1
            while j < len(s) and s[j] in '0123456789abcdef':
                j += 1
            col = parse_colour(s[i:j])
            if col:
                return col
            i = j
        elif is_word(c):
            j = i
            while j < len(s) and is_word(s[j]):
                j += 1
            word = s[i:j]
            if j < len(s) and s[j] == '(':
                close = s.find(')', j)
                stop = len(s) if close < 0 else close + 1
                if word in ('rgb', 'rgba'):
                    col = parse_colour(s[i:stop])
                    if col:
                        return col
                i = stop
            else:
                if word in NAMED:
                    return NAMED[word]
                i = j
        else:
            i += 1
    return None


def parse_declarations(block):
    out = []
    for piece in strip_comments(block).split(';'):
        if ':' not in piece:
            continue
        k = piece.index(':')
        name = lower(trim(piece[:k]))
        value = trim(re.sub('!important', '', piece[k + 1:], flags=re.IGNORECASE | re.ASCII))
        if name and value:
            out.append((name, value))
    return out


def selectors(prelude):
    out = []
    for piece in prelude.split(','):
        piece = trim(piece)
        if not piece or any(is_space(c) or c in '()+:>[]~' for c in piece):
            continue
        tag, id_, classes = None, None, []
        for kind, token in re.findall(r'(^|[#.])([^#.]*)', piece):
            if not token:
                continue
            token = lower(token)
            if kind == '#':
                id_ = token
            elif kind == '.':
                classes.append(token)
            elif token != '*':
                tag = token
        if tag or id_ or classes:
            out.append((tag, id_, classes))
    return out


def parse_stylesheet(css):
    s, pos, rules = strip_comments(css), 0, []
    while True:
        while pos < len(s) and s[pos] in '\t\n\x0c\r ':
            pos += 1
        if s.startswith('<!--', pos):
            pos += 4
            continue
        if s.startswith('-->', pos):
            pos += 3
            continue
        if pos >= len(s):
            return rules
        found = [x for x in (s.find(';', pos), s.find('{', pos)) if x >= 0]
        if not found:
            return rules
        stop = min(found)
        prelude = trim(s[pos:stop])
        if s[stop] == ';':
            pos = stop + 1
            continue
        depth, j = 1, stop + 1
        while j < len(s):
            depth += {'{': 1, '}': -1}.get(s[j], 0)
            if depth == 0:
                break
            j += 1
        if j >= len(s):
            return rules
        body, pos = s[stop + 1:j], j + 1
        if prelude.startswith('@'):
            continue
        sels = selectors(prelude)
        if sels:
            rules.append((sels, parse_declarations(body)))


def remove_tag_blocks(t, opening, closing):
    out, pos, low = '', 0, lower(t)
    while True:
        start = low.find(opening, pos)
        if start < 0:
            return out + t[pos:]
        out += t[pos:start] + ' '
        end = low.find(closing, start)
        if end < 0:
            return out
        gt = t.find('>', end)
        if gt < 0:
            return out
        pos = gt + 1


def comment_text(data):
    i = 0
    while i < len(data) and is_space(data[i]):
        i += 1
    rest, work = data[i:], data
    if lower(rest[:3]) == '[if':
        b = rest.find(']')
        if b >= 0:
            work = rest[b + 1:]
            if work.startswith('>'):
                work = work[1:]
    t = remove_tag_blocks(remove_tag_blocks(work, '<style', '</style'), '<xml', '</xml')
    out, i = '', 0
    while i < len(t):
        lt = t.find('<', i)
        if lt < 0:
            out += t[i:]
            break
        out += t[i:lt]
        gt = t.find('>', lt)
        if gt < 0:
            break
        out += ' '
        i = gt + 1
    return None if all(is_space(c) for c in out) else out


def strip_invisible(t):
    out, count, tags = [], 0, ''
    for ch in t:
        c = ord(ch)
        if (c == 0xAD or 0x200B <= c <= 0x200D or 0x202A <= c <= 0x202E or c == 0x2060 or 0x2066 <= c <= 0x2069 or
                c == 0xFEFF or 0xE0000 <= c <= 0xE007F):
            count += 1
            if 0xE0020 <= c <= 0xE007E:
                tags += chr(c - 0xE0000)
        else:
            out.append(ch)
    return ''.join(out), count, tags


BLOCK_TAGS = set('address article aside blockquote body center dd details dialog div dl dt fieldset figcaption figure '
                 'footer form h1 h2 h3 h4 h5 h6 header hr html li main nav ol p pre section table tbody thead tfoot tr '
                 'ul'.split())


class Node:
    def __init__(self, kind, name=None, attrs=None, text=None):
        self.kind, self.name, self.attrs, self.text, self.children = kind, name, attrs or {}, text, []


def matched_declarations(sheet, tag, id_, classes):
    out = []
    lid = lower(id_) if id_ is not None else None
    lclasses = [lower(c) for c in classes]
    for sels, decls in sheet:
        for t, i, cl in sels:
            if (t is None or t == tag) and (i is None or i == lid) and all(c in lclasses for c in cl):
                out += decls
                break
    return out


def last(decls, name):
    for n, v in reversed(decls):
        if n == name:
            return v
    return None


def background_colour(decls):
    v = last(decls, 'background-color')
    if v is not None and parse_colour(v):
        return parse_colour(v)
    v = last(decls, 'background')
    return first_colour_token(v) if v is not None else None


def length_at_most(v, limit):
    px = parse_length_px(v) if v is not None else None
    return px is not None and px <= limit


def length_zero(v):
    px = parse_length_px(v) if v is not None else None
    return px is not None and px == 0


def hard_hidden(tag, attrs, decls):
    if tag == 'head' or 'hidden' in attrs or trim(attrs.get('aria-hidden', '')) == 'true':
        return True
    if lower(last(decls, 'display') or '') == 'none':
        return True
    n = parse_number(trim(last(decls, 'opacity') or ''))
    if n:
        v = n[0] / 100 if n[1] == '%' else n[0] if n[1] == '' else None
        if v is not None and v < 0.05:
            return True
    if lower(last(decls, 'position') or '') in ('absolute', 'fixed') and (
            length_at_most(last(decls, 'left'), -1000) or length_at_most(last(decls, 'top'), -1000)):
        return True
    if length_at_most(last(decls, 'text-indent'), -1000):
        return True
    return lower(last(decls, 'overflow') or '') == 'hidden' and (
        length_zero(last(decls, 'width')) or length_zero(last(decls, 'height')))


def render(root, marker_count):
    sheet, stack = [], [root]
    while stack:
        n = stack.pop()
        if n.kind == 'element' and lower(n.name) == 'style':
            sheet += parse_stylesheet(''.join(c.text for c in n.children if c.kind == 'text'))
            continue
        if n.kind == 'element' and lower(n.name) == 'template':
            continue
        stack += reversed(n.children)

    w = dict(visible='', visible_tags='', segments=[], links=[], link_text='', open=[], invisible=marker_count,
             images=0, form=False, script=False)

    def append(target, s):
        if target is None:
            w['visible'] += s
        else:
            w['segments'][target][0] += s

    def append_all(target, s):
        append(target, s)
        if w['open']:
            w['link_text'] += s

    def side_text(text, state):
        cleaned, count, tags = strip_invisible(text)
        w['invisible'] += count
        if state['target'] is not None:
            segment = w['segments'][state['target']]
            segment[0] += ' ' + cleaned + ' '
            segment[1] += tags
        else:
            w['segments'].append([cleaned, tags])

    def add_link(value, kind):
        url = re.sub('[\t\n\r]', '', trim(value, WHITE_SPACE))
        w['links'].append((url, '', kind))
        return len(w['links']) - 1

    def open_segment(state):
        w['segments'].append(['', ''])
        state['target'] = len(w['segments']) - 1

    document_state = dict(target=None, font_size=None, hard=False, hidden=False, visibility_hidden=False,
                          in_link=False, colour=(0, 0, 0), background=(255, 255, 255))
    steps = [('enter', root, document_state)]
    while steps:
        step = steps.pop()
        if step[0] == 'leave':
            _, n, state, closes_link, separator = step
            if lower(n.name) != 'br':
                for name in ('alt', 'title'):
                    if name in n.attrs:
                        side_text(n.attrs[name], state)
            if separator:
                append_all(state['target'], separator)
            if closes_link:
                i, start = w['open'].pop()
                w['links'][i] = (w['links'][i][0], trim(w['link_text'][start:], WHITE_SPACE), w['links'][i][2])
                if not w['open']:
                    w['link_text'] = ''
            continue
        _, n, s = step
        if n.kind == 'document':
            steps += [('enter', c, s) for c in reversed(n.children)]
        elif n.kind == 'text':
            cleaned, count, tags = strip_invisible(n.text)
            w['invisible'] += count
            if tags:
                if s['target'] is None:
                    w['visible_tags'] += tags
                else:
                    w['segments'][s['target']][1] += tags
            append(s['target'], '\uf8f0' + cleaned + '\uf8f1' if s['in_link'] else cleaned)
            if w['open']:
                w['link_text'] += cleaned
        elif n.kind == 'comment':
            text = comment_text(n.text)
            if text is not None:
                side_text(text, s)
        elif n.kind == 'element':
            tag, a = lower(n.name), n.attrs
            if any(len(k) >= 5 and lower(k[:2]) == 'on' and k[2:].isascii() and k[2:].isalpha() for k in a):
                w['script'] = True
            is_link = tag == 'a' and 'href' in a
            if is_link:
                w['open'].append((add_link(a['href'], 0), len(w['link_text'])))
            elif tag == 'img':
                w['images'] += 1
                if 'src' in a:
                    add_link(a['src'], 1)
                if w['open'] and 'alt' in a:
                    w['link_text'] += ' ' + strip_invisible(a['alt'])[0] + ' '
            elif tag == 'form':
                w['form'] = True
                if 'action' in a:
                    add_link(a['action'], 2)
            elif tag == 'iframe' and 'src' in a:
                add_link(a['src'], 3)
            elif tag == 'script':
                w['script'] = True
                continue
            elif tag in ('style', 'template'):
                continue
            decls = []
            if sheet:
                classes = [c for c in re.split('[\t\n\x0c\r ]', a.get('class', '')) if c]
                decls = matched_declarations(sheet, tag, a.get('id'), classes)
            decls = decls + parse_declarations(a.get('style', ''))
            state = dict(s)
            colour = parse_colour(last(decls, 'color')) if last(decls, 'color') is not None else None
            if colour is None and tag == 'font' and 'color' in a:
                colour = parse_colour(a['color'])
            if colour is None and tag == 'body' and 'text' in a:
                colour = parse_colour(a['text'])
            state['colour'] = colour or s['colour']
            background = background_colour(decls)
            if background is None and 'bgcolor' in a:
                background = parse_colour(a['bgcolor'])
            state['background'] = background or s['background']
            size = parse_length_px(last(decls, 'font-size')) if last(decls, 'font-size') is not None else None
            if size is not None:
                state['font_size'] = size
            visibility = lower(last(decls, 'visibility') or '')
            if visibility in ('hidden', 'visible'):
                state['visibility_hidden'] = visibility == 'hidden'
            state['in_link'] = s['in_link'] or is_link
            distance = math.sqrt(sum((x - y) ** 2 for x, y in zip(state['colour'], state['background'])))
            soft = (state['visibility_hidden'] or (state['font_size'] is not None and state['font_size'] <= 2) or
                    distance <= 32)
            if s['hard']:
                state['hard'] = state['hidden'] = True
            elif hard_hidden(tag, a, decls):
                open_segment(state)
                state['hard'] = state['hidden'] = True
            elif soft:
                if not s['hidden']:
                    open_segment(state)
                state['hard'], state['hidden'] = False, True
            else:
                state['target'], state['hard'], state['hidden'] = None, False, False
            separator = '\n\n' if tag in BLOCK_TAGS else ' ' if tag in ('td', 'th') else None
            if separator:
                append_all(state['target'], separator)
            elif tag == 'br':
                append_all(state['target'], '\n')
            steps.append(('leave', n, state, is_link, separator))
            steps += [('enter', c, state) for c in reversed(n.children)]

    segments, segment_tags = [], ''
    for text, tags in w['segments']:
        segment_tags += tags
        if trim(text, WHITE_SPACE):
            segments.append(text)
    return dict(visible=w['visible'], visible_tags=w['visible_tags'], segment_tags=segment_tags,
                invisible=w['invisible'], images=w['images'], form=w['form'], script=w['script'],
                segments=segments, links=w['links'])


def unhex(x):
    return bytes.fromhex(x[1:]).decode()


def hexed(s):
    return 'x' + s.encode().hex()


def read_tree(lines, i):
    root = Node('document')
    open_nodes = [root]
    i += 1
    while open_nodes:
        p = lines[i].split(' ')
        i += 1
        if p[0] == '/':
            open_nodes.pop()
        elif p[0] == 'X':
            open_nodes[-1].children.append(Node('doctype'))
        elif p[0] in ('T', 'C'):
            open_nodes[-1].children.append(Node('text' if p[0] == 'T' else 'comment', text=unhex(p[1])))
        else:
            attrs = {unhex(p[k]): unhex(p[k + 1]) for k in range(2, len(p), 2)}
            n = Node('element', name=unhex(p[1]), attrs=attrs)
            open_nodes[-1].children.append(n)
            open_nodes.append(n)
    return root, i


def read_rendering(lines, i):
    p = lines[i].split(' ')
    i += 1
    r = dict(visible=unhex(p[1]), visible_tags=unhex(p[2]), segment_tags=unhex(p[3]), invisible=int(p[4]),
             images=int(p[5]), form=p[6] == '1', script=p[7] == '1', segments=[], links=[])
    while lines[i] != 'Z':
        q = lines[i].split(' ')
        if q[0] == 'S':
            r['segments'].append(unhex(q[1]))
        else:
            r['links'].append((unhex(q[1]), unhex(q[2]), int(q[3])))
        i += 1
    return r, i + 1


def fmt_colour(c):
    return 'none' if c is None else '%d,%d,%d' % c


def fmt_declarations(ds):
    return ''.join(hexed(n) + ':' + hexed(v) + ';' for n, v in ds)


def fmt_stylesheet(rules):
    out = ''
    for sels, ds in rules:
        out += 'R'
        for tag, id_, classes in sels:
            out += '[' + hexed(tag if tag is not None else '~') + '#' + (hexed(id_) if id_ is not None else '~')
            out += ''.join('.' + hexed(c) for c in classes) + ']'
        out += '{' + fmt_declarations(ds) + '}'
    return out


ROUTINES = {
    'colour': (parse_colour, fmt_colour,
               ['#', 'f', 'F', '0', 'a', 'g', 'rgb(', 'rgba(', ')', ',', ' ', '/', '%', '.', '-', '+', '1', '5', '255',
                '100', 'red', 'RED', '\u2800', '\u00a0', 'px', 'e', '\t', 'transparent', 'black', '#fff']),
    'background': (first_colour_token, fmt_colour,
                   ['#', 'f', '0', 'url(', ')', '(', 'rgb', 'rgba', '(1,2,3)', ' ', 'red', 'blue', '-', '_', 'x',
                    'none', '\u3000', '#ffffff', 'white']),
    'length': (parse_length_px, lambda v: 'none' if v is None else '%.17g' % v,
               ['1', '0', '.', '-', '+', 'px', 'PX', 'pt', 'em', 'rEm', '%', ' ', '\u2800', 'e', '3', '9', 'vw',
                '\u00a0']),
    'declarations': (parse_declarations, fmt_declarations,
                     ['a', 'color', ':', ';', ' ', '!important', '!IMPORTANT', '!', '/*', '*/', 'red', '\t', '\u2800',
                      'B', 'x']),
    'stylesheet': (parse_stylesheet, fmt_stylesheet,
                   ['p', '.', '#', 'x', 'Y', '*', ',', ' ', '{', '}', ';', '@', ':', 'a:b', '(', ')', '[', ']', '>', '~',
                    '+', '/*', '*/', '\n', '\u2800', '!important', '@media', 'div', '<!--', '-->']),
    'comment': (comment_text, lambda c: 'none' if c is None else hexed(c),
                ['[if', '[IF', ']', '>', '<', '<style', '</style', '<xml', '</xml', '<STYLE', 'x', ' ', '\u2800', '!',
                 '-', 'b', 'mso', '\n']),
}

TAGS = ['div', 'p', 'span', 'a', 'b', 'i', 'table', 'tr', 'td', 'th', 'img', 'br', 'font', 'body', 'head', 'title',
        'style', 'script', 'template', 'form', 'iframe', 'ul', 'li', 'svg', 'noscript', 'select', 'option', 'pre',
        'html']
ATTRS = ['href', 'src', 'alt', 'title', 'style', 'class', 'id', 'hidden', 'aria-hidden', 'color', 'bgcolor', 'text',
         'onclick', 'action', 'onx']
VALUES = ['x', '', '#fff', '#000', 'white', 'black', 'red', ' true ', 'TRUE', 'display:none', 'color:#fefefe',
          'font-size:1px', 'visibility:hidden', 'visibility:visible', 'opacity:0.01', 'position:absolute;left:-2000px',
          'overflow:hidden;height:0', 'text-indent:-1000px', 'color:black', 'background:#000', 'h', 'H', 'a b',
          '\u200b', '\U000e0041', '\uf8f0']
TEXTS = ['x', 'y z', ' ', '\n', '\u200b', '\U000e0048', '\u2800', '\u00a0', '&amp;', '\uf8f1', 'Hi']
SHEETS = ['.h{display:none}', 'p{color:#fff}', '#x{visibility:hidden}', 'a{font-size:1px}', '.H.a{opacity:0}',
          'div,td{background:#000}', '*{color:red}', 'span{color:white}']
COMMENTS = ['c', '[if mso]>z<![endif]', '<b>q</b>', ' ', '\u200b']


def random_body(rnd):
    out = []
    for _ in range(rnd.randint(1, 30)):
        k = rnd.random()
        if k < 0.35:
            tag = rnd.choice(TAGS)
            out.append('<' + tag + ''.join(' %s=\'%s\'' % (rnd.choice(ATTRS), rnd.choice(VALUES))
                                           for _ in range(rnd.randint(0, 3))) + '>')
            if tag == 'style':
                out.append(rnd.choice(SHEETS) + rnd.choice(SHEETS) + '</style>')
        elif k < 0.55:
            out.append('</' + rnd.choice(TAGS) + '>')
        elif k < 0.9:
            out.append(rnd.choice(TEXTS))
        else:
            out.append('<!--' + rnd.choice(COMMENTS) + '-->')
    return ''.join(out)


def main():
    probe, colours_source = sys.argv[1], sys.argv[2]
    for m in re.finditer(r'\{"(\w+)", \{0x(\w\w), 0x(\w\w), 0x(\w\w)\}\}', open(colours_source).read()):
        NAMED[m.group(1)] = tuple(int(m.group(k), 16) for k in (2, 3, 4))
    rnd = random.Random(20240611)
    cases = [(what, ''.join(rnd.choice(ROUTINES[what][2]) for _ in range(rnd.randint(0, 12))))
             for what in ROUTINES for _ in range(3000)]
    bodies = [random_body(rnd) for _ in range(3000)]
    request = ''.join('%s\t%s\n' % (what, s.encode().hex()) for what, s in cases)
    request += ''.join('render\t%s\n' % b.encode().hex() for b in bodies)
    lines = subprocess.run([probe], input=request.encode(), capture_output=True, check=True).stdout.decode().split('\n')

    failures = 0
    for (what, s), got in zip(cases, lines):
        routine, fmt, _ = ROUTINES[what]
        want = fmt(routine(s))
        if want != got:
            failures += 1
            if failures <= 10:
                print('%s %r: want %s, got %s' % (what, s, want, got))
    i = len(cases)
    for body in bodies:
        marker_count = int(lines[i].split(' ')[1])
        root, i = read_tree(lines, i + 1)
        got, i = read_rendering(lines, i)
        want = render(root, marker_count)
        if want != got:
            failures += 1
            if failures <= 10:
                print('render %r' % body)
                for k in want:
                    if want[k] != got[k]:
                        print('  %s: want %r\n  %s  got  %r' % (k, want[k], ' ' * len(k), got[k]))
    print('%d differences in %d inputs' % (failures, len(cases) + len(bodies)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
