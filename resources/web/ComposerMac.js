// The body editor's page script. It runs as a user script in the program's
// isolated world, so it alone sees the "cmsg" and "clog" handlers; the mail
// quoted in the body is markup only (page scripts are off) and this script
// touches nothing but its own editor element and the selection in it.
//
// The program calls vko_initialize, vko_command, vko_focus and vko_html;
// arguments arrive as Base64 of UTF-8 JSON.
(function () {
    'use strict';

    // The quoted mail is markup of this same document, and the engine shows
    // an element named "body", "execCommand" or the like as a member of
    // `document` (and one with an id as a member of `window`, where the
    // window's own members do not come first), in our world too. So the
    // script reaches the document and the window only through the members
    // of their prototypes, which no markup can shadow, taken here once.
    var call = Function.prototype.call;
    function method(prototype, name, target) {
        return call.bind(prototype[name], target);
    }
    function getter(prototype, name, target) {
        return call.bind(Object.getOwnPropertyDescriptor(prototype, name).get, target);
    }
    var page = {
        body: getter(Document.prototype, 'body', document),
        root: getter(Document.prototype, 'documentElement', document),
        head: getter(Document.prototype, 'head', document),
        active_element: getter(Document.prototype, 'activeElement', document),
        selection: method(Document.prototype, 'getSelection', document),
        exec: method(Document.prototype, 'execCommand', document),
        command_state: method(Document.prototype, 'queryCommandState', document),
        command_value: method(Document.prototype, 'queryCommandValue', document),
        command_enabled: method(Document.prototype, 'queryCommandEnabled', document),
        create_range: method(Document.prototype, 'createRange', document),
        create_element: method(Document.prototype, 'createElement', document),
        create_fragment: method(Document.prototype, 'createDocumentFragment', document),
        on_document: method(EventTarget.prototype, 'addEventListener', document),
        on_window: method(EventTarget.prototype, 'addEventListener', window)
    };

    var handlers = window.webkit && window.webkit.messageHandlers;
    var body = page.body();
    var editor = body ? Element.prototype.querySelector.call(body, ':scope > #vko_editor') : null;
    // The sheet of the desktop's dark look; the mail is in the body, never
    // in the head.
    var head = page.head();
    var dark_sheet = head ? Element.prototype.querySelector.call(head, ':scope > style#vko_dark') : null;
    var saved_range = null;
    var reply_host = null;
    var locked = false;
    var change_pending = false;
    var selection_pending = false;

    function post(name, body) {
        try {
            if (handlers && handlers[name]) handlers[name].postMessage(body);
        } catch (e) {
            // The program went away: nothing to tell.
        }
    }

    function log_error(text) {
        post('clog', { err: String(text) });
    }

    function decode(encoded) {
        var binary = atob(encoded);
        var bytes = new Uint8Array(binary.length);
        for (var i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
        return JSON.parse(new TextDecoder('utf-8').decode(bytes));
    }

    function inside_editor(node) {
        return !!node && !!editor && (node === editor || editor.contains(node));
    }

    function current_range() {
        var selection = page.selection();
        if (!selection || selection.rangeCount === 0) return null;
        var range = selection.getRangeAt(0);
        return inside_editor(range.commonAncestorContainer) ? range : null;
    }

    function select_range(range) {
        var selection = page.selection();
        selection.removeAllRanges();
        selection.addRange(range);
    }

    function caret_at_start() {
        var range = page.create_range();
        range.setStart(reply_host && editor.firstChild === reply_host ? reply_host : editor, 0);
        range.collapse(true);
        select_range(range);
    }

    function restore_saved_range() {
        if (saved_range && inside_editor(saved_range.commonAncestorContainer))
            select_range(saved_range);
    }

    // Reports go out at most once a frame, however fast the user types.
    function report_change() {
        if (change_pending) return;
        change_pending = true;
        window.requestAnimationFrame(function () {
            change_pending = false;
            post('cmsg', { composer_height_changed: editor.scrollHeight });
        });
    }

    function selection_state() {
        var state = {};
        ['bold', 'italic', 'underline', 'strikethrough', 'justifyLeft', 'justifyCenter',
         'justifyRight'].forEach(function (name) {
            var on = false;
            try { on = page.command_state(name); } catch (e) { on = false; }
            state[name] = on ? 1 : 0;
        });
        state.indent = 0;
        state.outdent = 0;
        var range = current_range();
        var node = range ? range.startContainer : null;
        if (node && node.nodeType !== Node.ELEMENT_NODE) node = node.parentElement;
        if (!node) return state;
        var style = window.getComputedStyle(node);
        var family = (style.fontFamily || '').split(',')[0].trim().replace(/^["']|["']$/g, '');
        if (family) state.fontName = family;
        var size = parseFloat(style.fontSize);
        if (!isNaN(size)) state.fontSizePx = Math.round(size);
        if (style.color) state.foreColor = style.color;
        var anchor = node.closest('a[href]');
        if (anchor && inside_editor(anchor)) state.anchorHref = anchor.getAttribute('href');
        return state;
    }

    // Read once the frame that shows the change has gone out: the command
    // states and the style at the caret cost the page time that, read in
    // the frame, would hold back the key it shows.
    function report_selection() {
        if (selection_pending) return;
        selection_pending = true;
        window.requestAnimationFrame(function () {
            window.setTimeout(function () {
                selection_pending = false;
                if (!current_range()) return;
                post('cmsg', { composer_selection_changed: selection_state() });
            }, 0);
        });
    }

    // Only web and mail addresses become links; a bare host is taken as a web
    // address. Anything else (script, data, file addresses) gives nothing.
    function link_address(text) {
        var value = String(text || '').trim();
        if (!value) return null;
        var scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(value);
        if (!scheme) {
            if (/[\s<>"]/.test(value)) return null;
            value = 'https://' + value;
            scheme = ['https:', 'https'];
        }
        var name = scheme[1].toLowerCase();
        if (name !== 'http' && name !== 'https' && name !== 'mailto') return null;
        try {
            return new URL(value).href;
        } catch (e) {
            return null;
        }
    }

    function insert_link(text) {
        var href = link_address(text);
        if (!href) return false;
        restore_saved_range();
        var range = current_range();
        if (!range) {
            caret_at_start();
            range = current_range();
        }
        var start = range.startContainer;
        if (start.nodeType !== Node.ELEMENT_NODE) start = start.parentElement;
        var existing = start ? start.closest('a[href]') : null;
        if (existing && inside_editor(existing)) {
            existing.setAttribute('href', href);
            return true;
        }
        if (range.collapsed) {
            var anchor = page.create_element('a');
            anchor.setAttribute('href', href);
            anchor.textContent = text.trim();
            range.insertNode(anchor);
            range.setStartAfter(anchor);
            range.collapse(true);
            select_range(range);
            return true;
        }
        page.exec('createLink', false, href);
        return true;
    }

    function quoted(node) {
        return !!node.closest('blockquote, .gmail_quote');
    }

    function change_signature(html) {
        var old = Array.prototype.find.call(editor.querySelectorAll('.gmail_signature'),
                                            function (block) { return !quoted(block); });
        var holder = page.create_element('div');
        holder.innerHTML = html || '';
        var fresh = holder.querySelector('.gmail_signature');
        if (!fresh) {
            fresh = page.create_element('div');
            fresh.className = 'gmail_signature';
            while (holder.firstChild) fresh.appendChild(holder.firstChild);
        }
        if (old) {
            old.replaceWith(fresh);
        } else {
            var quote = Array.prototype.find.call(editor.children, function (child) {
                return child.matches('blockquote, .gmail_quote');
            });
            editor.insertBefore(fresh, quote || null);
        }
    }

    // The size pop-up's sizes are the page's pixels, the unit the caret's size
    // is reported in, so the pop-up shows the size chosen. The engine's
    // fontSize command only knows its seven steps: the step it marks is
    // turned into the size asked for.
    // With words selected they stay selected, for the next choice; at a
    // caret the engine marks the words typed next, turned as they come.
    var pending_size = 0;

    function sized_spans(points) {
        var spans = [];
        editor.querySelectorAll('font[size="7"]').forEach(function (font) {
            var span = page.create_element('span');
            span.style.fontSize = points + 'px';
            while (font.firstChild) span.appendChild(font.firstChild);
            font.replaceWith(span);
            spans.push(span);
        });
        return spans;
    }

    function apply_font_size(points) {
        var range = current_range();
        var collapsed = !range || range.collapsed;
        page.exec('styleWithCSS', false, false);
        page.exec('fontSize', false, '7');
        var spans = sized_spans(points);
        pending_size = collapsed ? points : 0;
        if (!spans.length || collapsed) return;
        var words = page.create_range();
        var last = spans[spans.length - 1];
        words.setStart(spans[0], 0);
        words.setEnd(last, last.childNodes.length);
        select_range(words);
    }

    function size_typed_words() {
        if (!pending_size) return;
        var spans = sized_spans(pending_size);
        pending_size = 0;
        if (!spans.length) return;
        var caret = page.create_range();
        var last = spans[spans.length - 1];
        caret.setStart(last, last.childNodes.length);
        caret.collapse(true);
        select_range(caret);
    }

    function step_font_size(delta) {
        var value = parseInt(page.command_value('fontSize'), 10);
        if (isNaN(value)) value = 3;
        value = Math.max(1, Math.min(7, value + delta));
        page.exec('styleWithCSS', false, true);
        page.exec('fontSize', false, String(value));
    }

    function style_with_css(args) {
        page.exec('styleWithCSS', false, true);
        if (typeof args.font === 'string' && args.font) page.exec('fontName', false, args.font);
        if (typeof args.color === 'string' && args.color) page.exec('foreColor', false, args.color);
        if (typeof args.size === 'number' && args.size > 0) apply_font_size(args.size);
    }

    var engine_commands = {
        bold: 1, italic: 1, underline: 1, strikethrough: 1, justifyLeft: 1, justifyCenter: 1,
        justifyRight: 1, indent: 1, outdent: 1, insertOrderedList: 1, insertUnorderedList: 1
    };

    function run(args) {
        var name = args.command;
        switch (name) {
        case 'backup_range':
            saved_range = current_range() ? current_range().cloneRange() : null;
            return true;
        case 'restore_range':
            restore_saved_range();
            return true;
        case 'change_signature':
            fill_all();
            change_signature(args.html);
            return true;
        case 'insert_link':
            return insert_link(args.link);
        case 'insert_html':
            if (!current_range()) caret_at_start();
            page.exec('insertHTML', false, String(args.html || ''));
            return true;
        case 'increaseFontSize':
            step_font_size(1);
            return true;
        case 'decreaseFontSize':
            step_font_size(-1);
            return true;
        case 'style_with_css':
            style_with_css(args);
            return true;
        case 'fontName':
        case 'foreColor':
            page.exec(name, false, String(args.value || ''));
            return true;
        case 'spacer':
            return true;
        default:
            if (!engine_commands[name]) return { error: 'unknown command ' + name };
            page.exec(name, false, null);
            return true;
        }
    }

    window.vko_initialize = function (encoded) {
        var args = decode(encoded);
        if (typeof args.font === 'string' && args.font) editor.style.fontFamily = args.font;
        var size = typeof args.size === 'string' ? parseFloat(args.size) : args.size;
        if (typeof size === 'number' && size > 0) editor.style.fontSize = size + 'px';
        // A click that came first has placed the caret already.
        if (args.focus === 1) window.vko_focus();
        fill_after_set_up(args.keys_held === 1);
        return true;
    };

    // The desktop switched between its light and dark look: the page's own
    // inherited look follows, the mail's markup stays as it is.
    window.vko_appearance = function (encoded) {
        var args = decode(encoded);
        if (dark_sheet) dark_sheet.textContent = typeof args.css === 'string' ? args.css : '';
        return true;
    };

    window.vko_focus = function () {
        var host = editing_host();
        if (page.active_element() !== host) host.focus();
        if (!current_range()) caret_at_start();
        return true;
    };

    // Reading the body back serialises only what changed since the last
    // read: a long quoted thread is written out once, not on every read
    // while the user types above it. An element keeps its text until a
    // change inside it; a large one that changed is written piece by piece
    // from its children's kept texts.
    var kept_html = new WeakMap();
    var last_length = new WeakMap();
    var piecewise_from = 4096;
    var written_whole =
        /^(script|style|xmp|iframe|noembed|noframes|plaintext|noscript|template|pre|textarea|listing)$/;
    var xhtml = 'http://www.w3.org/1999/xhtml';

    function forget_subtree(node) {
        if (node.nodeType !== Node.ELEMENT_NODE) return;
        kept_html.delete(node);
        var inner = node.getElementsByTagName('*');
        for (var i = 0; i < inner.length; ++i) kept_html.delete(inner[i]);
    }

    function forget_changed(records) {
        records.forEach(function (record) {
            for (var node = record.target; node && node !== editor; node = node.parentNode)
                kept_html.delete(node);
            // A node put back (an undo) may have changed while it was out.
            if (record.type === 'childList') Array.prototype.forEach.call(record.addedNodes, forget_subtree);
        });
    }

    var changes = new MutationObserver(forget_changed);

    function escape_text(text) {
        return text.replace(/[&<>\u00a0]/g, function (c) {
            return c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&nbsp;';
        });
    }

    // A child of an element written piece by piece.
    function html_of(node) {
        if (node.nodeType === Node.TEXT_NODE) return escape_text(node.data);
        if (node.nodeType === Node.COMMENT_NODE) return '<!--' + node.data + '-->';
        if (node.nodeType !== Node.ELEMENT_NODE) return '';
        var kept = kept_html.get(node);
        if (kept !== undefined) return kept;
        var text;
        if (runs.has(node)) {
            text = children_html(node);
        } else if (unshown.has(node) ||
                   (node.firstChild && node.namespaceURI === xhtml &&
                    !written_whole.test(node.localName) &&
                    ((last_length.get(node) || 0) >= piecewise_from || holds_run(node)))) {
            var empty = node.cloneNode(false).outerHTML;
            var end = empty.lastIndexOf('</');
            text = empty.slice(0, end) + children_html(node) + empty.slice(end);
        } else {
            text = node.outerHTML;
        }
        kept_html.set(node, text);
        last_length.set(node, text.length);
        return text;
    }

    // An element's children as written, the ones not yet shown included.
    function children_of(parent) {
        var children = Array.prototype.slice.call(parent.childNodes);
        var rest = unshown.get(parent);
        if (rest) children = children.concat(Array.prototype.slice.call(rest.childNodes));
        if (parent !== editor || !reply_host) return children;
        // The reply's host is the page's own: its children are written in
        // its place.
        var at = children.indexOf(reply_host);
        if (at < 0) return children;
        return children.slice(0, at)
            .concat(Array.prototype.slice.call(reply_host.childNodes), children.slice(at + 1));
    }

    // A block of lines ends its last line. Written without the block, a
    // line it leaves open (the engine may leave one so, merging lines
    // across blocks) gets its break where more of the line would follow;
    // the block still being filled has the rest of its line to come.
    function children_html(parent) {
        var children = children_of(parent);
        var html = children.map(html_of);
        for (var i = 0; i < children.length; ++i) {
            if (runs.has(children[i]) && !being_filled(children[i]) &&
                line_end(children[i]) === 'open' && line_follows(children, i + 1))
                html[i] += '<br>';
        }
        return html.join('');
    }

    // Showing the body part by part. The parse puts it into the editor
    // while the editor is not displayed; it is then taken out and put back
    // a part each turn, so a long quoted thread is laid out in steps and
    // keys reach the body meanwhile. An element too large for one part goes
    // in as an empty copy whose children follow. `unshown` maps an element
    // of the page to the node still holding the children it has yet to
    // get; reads write those children in their place, so the body read is
    // whole at any time.
    var unshown = new WeakMap();
    // An element's children are laid out together whenever one is added
    // to them: a long run of lines in one block (a plain-text message
    // quoted, its lines and their breaks side by side) all over again, a
    // long row of paragraphs walked from the first. Put in part by part,
    // such an element would cost time in proportion to the square of its
    // length. So its children go in a few hundred at a time into blocks of
    // the page's own, each closed at the end of a line or of a block, and
    // each part lays out little more than itself; the lines show as they
    // would in the one element (a block without borders or padding, closed
    // where a line ends, changes no line and no margin). A run's block is
    // written as its children (it has no attribute for a read to find),
    // and a copy the engine makes of one while editing is the user's own.
    var runs = new WeakSet();
    var run_from = 200;
    // Elements whose children may go into such blocks, when laid out as a
    // block: lists and tables need their own children.
    var run_hosts =
        /^(div|blockquote|td|th|li|dd|dt|p|span|font|center|section|article|aside|header|footer|main|nav|b|i|u|em|strong|small|big)$/;
    var block_level =
        /^(address|article|aside|blockquote|center|details|dialog|dd|div|dl|dt|fieldset|figcaption|figure|footer|form|h[1-6]|header|hgroup|hr|li|listing|main|menu|nav|ol|p|plaintext|pre|section|summary|table|ul|xmp)$/;
    var filling = [];
    var fill_timer = 0;
    var first_part = 3000;
    // Later parts are sized so that one, with its layout, takes about
    // `part_ms` (between `least_part` and `most_part` elements), and the
    // next waits at least as long as the last took: the body going in takes
    // at most about half of the page's time, and a key waits behind one
    // short part, however slow the machine.
    var most_part = 1500;
    var least_part = 100;
    var part_ms = 8;
    var later_part = most_part;
    var split_from = 200;
    // Only plain containers are copied; anything else goes in whole, as
    // it came.
    var splittable =
        /^(div|blockquote|table|thead|tbody|tfoot|tr|td|th|ul|ol|li|dl|dt|dd|p|span|font|center|section|article|aside|header|footer|main|nav|b|i|u|em|strong|small|big)$/;

    function element_count(node) {
        return node.nodeType === Node.ELEMENT_NODE ? 1 + node.getElementsByTagName('*').length : 1;
    }

    // Whether an element holds one of the page's blocks of lines, so that
    // it is written piece by piece, never as the engine serialises it.
    function holds_run(node) {
        var blocks = node.getElementsByTagName('div');
        for (var i = 0; i < blocks.length; ++i)
            if (runs.has(blocks[i])) return true;
        return false;
    }

    function is_block(node) {
        return !!node && node.nodeType === Node.ELEMENT_NODE && node.namespaceURI === xhtml &&
            block_level.test(node.localName);
    }

    // Whether a line ends after `node`.
    function ends_line(node) {
        return is_block(node) ||
            !!node && node.nodeType === Node.ELEMENT_NODE && node.localName === 'br';
    }

    // Whether a text shows anything: spaces alone collapse.
    function shows_text(text) {
        return /[^ \t\n\r\f]/.test(text.data);
    }

    // How the content of `node` ends on the page: 'closed' by a break or a
    // block, 'open' (text or an image on a line not ended), or '' (nothing
    // shown: spaces that collapse, empty inline elements).
    var shows_empty = /^(a|abbr|b|bdi|bdo|big|cite|code|del|dfn|em|font|i|ins|kbd|label|mark|q|s|samp|small|span|strike|strong|sub|sup|tt|u|var|wbr)$/;
    function line_end(node) {
        for (var child = node.lastChild; child; child = child.previousSibling) {
            var end = '';
            if (child.nodeType === Node.TEXT_NODE) {
                end = shows_text(child) ? 'open' : '';
            } else if (child.nodeType === Node.ELEMENT_NODE) {
                if (ends_line(child)) end = 'closed';
                else if (child.firstChild) end = line_end(child);
                else if (child.namespaceURI !== xhtml || !shows_empty.test(child.localName))
                    end = 'open';
            }
            if (end) return end;
        }
        return '';
    }

    // How what `node` shows starts: 'inline' (on a line), 'block', or ''
    // (nothing shown).
    function shown_start(node) {
        if (node.nodeType === Node.TEXT_NODE) return shows_text(node) ? 'inline' : '';
        if (node.nodeType !== Node.ELEMENT_NODE) return '';
        if (runs.has(node)) return line_start(node);
        if (is_block(node)) return 'block';
        if (node.localName === 'br') return 'inline';
        if (node.firstChild) return line_start(node);
        return node.namespaceURI === xhtml && shows_empty.test(node.localName) ? '' : 'inline';
    }

    function line_start(node) {
        for (var child = node.firstChild; child; child = child.nextSibling) {
            var start = shown_start(child);
            if (start) return start;
        }
        return '';
    }

    // Whether the first of `nodes` from `at` that shows anything puts it on
    // a line.
    function line_follows(nodes, at) {
        for (var i = at; i < nodes.length; ++i) {
            var start = shown_start(nodes[i]);
            if (start) return start === 'inline';
        }
        return false;
    }

    // Children go into blocks of the page's own only in an element laid
    // out as a block: anywhere else (a flex or grid box, an inline element)
    // a block would change how they are laid out. The editor's own children
    // stay its own.
    function takes_runs(element) {
        if (element === editor || element.namespaceURI !== xhtml ||
            !run_hosts.test(element.localName))
            return false;
        var display = window.getComputedStyle(element).display;
        return display === 'block' || display === 'list-item' || display === 'table-cell' ||
            display === 'flow-root';
    }

    function being_filled(run) {
        return filling.some(function (part) { return part.run === run; });
    }

    // A block no longer filled is written anew: its last line may have
    // been left open while it was.
    function close_run(part) {
        for (var node = part.run; node && node !== editor; node = node.parentNode)
            kept_html.delete(node);
        part.run = null;
    }

    // Puts `node` (of `count` elements) at the end of what `part` fills, in
    // a block of lines where the element takes them.
    function place(part, node, count) {
        if (part.lines === undefined) part.lines = takes_runs(part.to);
        if (!part.lines) {
            part.to.appendChild(node);
            return;
        }
        var run = part.run;
        // A block the user moved or wrote after is not added to.
        if (run && (run !== part.to.lastChild ||
                    part.in_run >= run_from &&
                    (ends_line(run.lastChild) || is_block(node)))) {
            close_run(part);
            run = null;
        }
        if (!run) {
            run = page.create_element('div');
            runs.add(run);
            part.to.appendChild(run);
            part.run = run;
            part.in_run = 0;
        }
        run.appendChild(node);
        part.in_run += count;
    }

    function fill_part(budget) {
        while (filling.length && budget > 0) {
            var top = filling[filling.length - 1];
            var child = top.from.firstChild;
            // An element the user removed takes its unshown children with it.
            if (!child || !inside_editor(top.to)) {
                unshown.delete(top.to);
                filling.pop();
                close_run(top);
                continue;
            }
            var count = element_count(child);
            if (count > split_from && count > budget && child.namespaceURI === xhtml &&
                splittable.test(child.localName)) {
                var copy = child.cloneNode(false);
                top.from.removeChild(child);
                unshown.set(copy, child);
                place(top, copy, 1);
                filling.push({ from: child, to: copy });
                budget -= 1;
            } else {
                place(top, child, count);
                budget -= count;
            }
        }
        if (!filling.length) {
            fill_timer = 0;
            // For timing tools: when the whole body was in the page.
            performance.mark('kova_filled');
        }
    }

    // Keys come first: while the user types, the rest of the body waits
    // until the keys pause for `typing_pause` ms (reads have it meanwhile).
    var typed_at = -Infinity;
    var typing_pause = 300;
    // Keys the window held while the page loaded follow the program's
    // set-up call; the engine hands a part's timer the page before them, so
    // the rest of the body waits for the first of them, at most
    // `held_keys_wait` ms (they may all have gone to another field).
    var held_keys_until = -Infinity;
    var held_keys_wait = 1000;

    function fill_later() {
        var start = performance.now();
        if (keys_taken === 0 && start < held_keys_until) {
            fill_timer = window.setTimeout(fill_later, 16);
            return;
        }
        if (start - typed_at < typing_pause) {
            fill_timer = window.setTimeout(fill_later, typing_pause - (start - typed_at));
            return;
        }
        fill_part(later_part);
        if (!filling.length) return;
        // The part is laid out now, to time it with its layout; the next
        // frame would lay it out anyway.
        void editor.offsetHeight;
        var spent = performance.now() - start;
        if (spent > part_ms) later_part = Math.max(least_part, Math.floor(later_part / 2));
        else if (spent < part_ms / 2) later_part = Math.min(most_part, later_part * 2);
        fill_timer = window.setTimeout(fill_later, Math.max(16, spent));
    }

    // Everything shown at once, for what must see the whole body.
    function fill_all() {
        if (!filling.length) return;
        window.clearTimeout(fill_timer);
        fill_part(Infinity);
    }

    function start_filling() {
        var held = page.create_fragment();
        while (editor.firstChild) held.appendChild(editor.firstChild);
        unshown.set(editor, held);
        filling.push({ from: held, to: editor });
        fill_part(first_part);
        editor.classList.remove('vko_filling');
        // The rest goes in once the program has set the page up: a part
        // before would hold back that call, and the keys behind it. A
        // program that never calls (gone) has it go in all the same.
        if (filling.length) fill_timer = window.setTimeout(fill_later, set_up_wait);
    }

    var set_up_wait = 1000;

    // Called once the program has set the page up.
    function fill_after_set_up(keys_held) {
        if (!filling.length) return;
        if (keys_held) held_keys_until = performance.now() + held_keys_wait;
        window.clearTimeout(fill_timer);
        fill_timer = window.setTimeout(fill_later, 16);
    }

    window.vko_html = function () {
        forget_changed(changes.takeRecords());
        return children_html(editor);
    };

    // The body as the pieces of the editor's children, sent as what changed
    // since the read the program names by its version: the pieces kept at
    // the front and at the back, and the new ones between. A program that
    // names another version than the last sent gets every piece.
    var sent_pieces = [];
    var sent_version = 0;
    window.vko_html_since = function (version) {
        forget_changed(changes.takeRecords());
        var pieces = children_of(editor).map(html_of);
        var update = { version: sent_version + 1 };
        if (sent_version > 0 && version === sent_version) {
            var shorter = Math.min(pieces.length, sent_pieces.length);
            var front = 0;
            while (front < shorter && pieces[front] === sent_pieces[front]) ++front;
            var back = 0;
            while (back < shorter - front &&
                   pieces[pieces.length - 1 - back] === sent_pieces[sent_pieces.length - 1 - back])
                ++back;
            update.front = front;
            update.back = back;
            update.pieces = pieces.slice(front, pieces.length - back);
        } else {
            update.pieces = pieces;
        }
        sent_pieces = pieces;
        sent_version = update.version;
        return update;
    };

    // A read's answer as one text, taken by the program as it is, without a
    // JSON parse of a long body on its main thread: a header line with the
    // version, the pieces kept and each new piece's length, then the new
    // pieces joined. Each piece is made well formed, so no character is
    // split between two pieces and the lengths count what arrives.
    window.vko_html_update = function (version) {
        var update = window.vko_html_since(version);
        var pieces = update.pieces.map(function (piece) { return piece.toWellFormed(); });
        var header = {
            version: update.version,
            lengths: pieces.map(function (piece) { return piece.length; })
        };
        if (update.front !== undefined) {
            header.front = update.front;
            header.back = update.back;
        }
        if (edited) header.edited = 1;
        return JSON.stringify(header) + '\n' + pieces.join('');
    };

    // Keys the page has taken, for a read that must not overtake any.
    var keys_taken = 0;
    // Whether the user has edited the body since it loaded: the program
    // takes a read that shows the body as loaded for no change.
    var edited = false;
    var unchanging_commands = { backup_range: 1, restore_range: 1, spacer: 1 };
    window.vko_keys = function () {
        return keys_taken;
    };

    window.vko_command = function (encoded) {
        var args;
        try {
            args = decode(encoded);
        } catch (e) {
            return { error: 'bad arguments' };
        }
        if (!unchanging_commands[args.command]) edited = true;
        var result;
        try {
            result = run(args);
        } catch (e) {
            log_error('vko_command ' + args.command + ' ' + e);
            return { error: String(e) };
        }
        report_change();
        report_selection();
        return result;
    };

    if (!editor) {
        log_error('editor element missing');
        return;
    }

    // Typing above a long quoted thread. After each edit the engine walks
    // the nodes of the whole editing host, so with the quote in the same
    // host every key costs time in proportion to the quote (the quote being
    // read-only or not shown does not spare it; only a host without the
    // quote does). So the part of the body above the first quote gets a
    // host of its own at the first key typed in it, and while the caret and
    // the selection lie in that host it alone is editable. Reads write the
    // host's children in its place. Anything that may take the caret or a
    // selection out of the host (a press of the pointer, keys that move or
    // delete near the quote, select all, undo) makes the whole editor the
    // host again before it acts.
    var quote_selector = 'blockquote, .gmail_quote';
    var pointer_down = false;
    var composing = false;

    function editing_host() {
        return locked ? reply_host : editor;
    }

    function first_quote() {
        return Array.prototype.find.call(editor.children, function (child) {
            return child !== reply_host && child.matches(quote_selector);
        });
    }

    function within(node, root) {
        return !!node && !!root && (node === root || root.contains(node));
    }

    function selection_in_host() {
        if (!reply_host || editor.firstChild !== reply_host) return false;
        var selection = page.selection();
        if (!selection || selection.rangeCount === 0) return false;
        var range = selection.getRangeAt(0);
        return within(range.startContainer, reply_host) && within(range.endContainer, reply_host);
    }

    function set_locked(on) {
        if (on === locked || composing) return;
        var selection = page.selection();
        var range = selection && selection.rangeCount ? selection.getRangeAt(0).cloneRange() : null;
        var focused = page.active_element() === editing_host();
        locked = on;
        // A class, not the editor's attribute: the engine restyles the whole
        // body when that attribute changes, and only the editor's children
        // for the class (the page's sheet names the host by its place).
        editor.classList.toggle('vko_reply_only', on);
        if (focused) editing_host().focus({ preventScroll: true });
        if (range) select_range(range);
    }

    // The host, the editor's first child, is made once, before the first
    // edit: moving nodes later would leave the engine's undo steps pointing
    // at the wrong parents. It has no attribute of its own, so that nothing
    // of it can reach a read. It is made as soon as the pointer puts the
    // caret above the quote, not at the first key: made there, it and the
    // switch of host (a restyle and a move of the focus) would hold back
    // that key's first frame, while a click's own frame hides them.
    function make_host() {
        if (reply_host || page.command_enabled('undo')) return;
        var quote = first_quote();
        var range = current_range();
        if (!quote || !range || !range.collapsed) return;
        var at = range.startContainer;
        var offset = range.startOffset;
        var top = at;
        while (top && top.parentNode !== editor) top = top.parentNode;
        var quote_index = Array.prototype.indexOf.call(editor.childNodes, quote);
        if (at === editor ? offset > quote_index
                          : !top || (quote.compareDocumentPosition(top) & Node.DOCUMENT_POSITION_PRECEDING) === 0)
            return;
        var host = page.create_element('div');
        reply_host = host;
        editor.insertBefore(host, editor.firstChild);
        while (host.nextSibling && host.nextSibling !== quote) host.appendChild(host.nextSibling);
        if (at === editor) {
            at = host;
        }
        var moved = page.create_range();
        moved.setStart(at, offset);
        moved.collapse(true);
        select_range(moved);
    }

    // Whether the caret lies within a screen of the quote: keys that move
    // it, or delete next to it, may then reach the quote.
    function caret_near_quote() {
        var quote = first_quote();
        var range = current_range();
        if (!quote || !range) return true;
        var rects = range.getClientRects();
        var caret = rects.length ? rects[0] : range.getBoundingClientRect();
        return caret.bottom > quote.getBoundingClientRect().top - window.innerHeight;
    }

    var moves = { ArrowDown: 1, ArrowUp: 1, ArrowLeft: 1, ArrowRight: 1, PageDown: 1, PageUp: 1,
                  Home: 1, End: 1, Delete: 1 };

    function may_leave_host(event) {
        var control = event.ctrlKey || event.metaKey;
        if (control && /^[aAzZyY]$/.test(event.key)) return true;
        if (!moves[event.key]) return false;
        return control || event.shiftKey || caret_near_quote();
    }

    page.on_window('keydown', function (event) {
        if (composing || modifier_keys.indexOf(event.key) >= 0) return;
        if (may_leave_host(event)) return set_locked(false);
        if (!event.ctrlKey && !event.metaKey && !event.altKey) make_host();
        set_locked(selection_in_host());
    }, true);
    // The engine binds no key to its undo and redo. They run here, in turn
    // with the keys typed before, which the engine may still hold back when
    // the program hears the key; the whole editor is the host again first,
    // so that a step made outside the reply's host can be undone. Control+Y
    // redoes as Control+Shift+Z does, as in the window's text fields.
    function history_step(event) {
        if (event.key === 'z' || event.key === 'Z') return event.shiftKey ? 'redo' : 'undo';
        return (event.key === 'y' || event.key === 'Y') && !event.shiftKey ? 'redo' : null;
    }
    // The format keys run here too, for the same reason: a bold asked for
    // between two letters applies from the second on, however quickly they
    // came (and when they waited for the page together).
    function format_step(event) {
        if (event.key === '+') return 'increaseFontSize';
        if (event.key === '-') return 'decreaseFontSize';
        if (event.shiftKey) return null;
        return event.key === 'b' ? 'bold' : event.key === 'i' ? 'italic' : null;
    }
    page.on_window('keydown', function (event) {
        if (composing || !(event.ctrlKey || event.metaKey) || event.altKey) return;
        var step = history_step(event);
        if (step) {
            event.preventDefault();
            set_locked(false);
            page.exec(step, false, null);
            return;
        }
        var format = format_step(event);
        if (!format) return;
        event.preventDefault();
        run({ command: format });
        report_change();
        report_selection();
    }, true);
    page.on_document('mousedown', function () {
        pointer_down = true;
        set_locked(false);
    }, true);
    page.on_document('mouseup', function () {
        pointer_down = false;
        make_host();
        set_locked(selection_in_host());
    }, true);
    page.on_document('selectionchange', function () {
        if (!pointer_down) set_locked(selection_in_host());
    });
    editor.addEventListener('beforeinput', function (event) {
        if (/^history/.test(event.inputType)) set_locked(false);
    }, true);
    editor.addEventListener('compositionstart', function () { composing = true; }, true);
    editor.addEventListener('compositionend', function () { composing = false; }, true);
    // A plain click in a link places the caret; with Ctrl (or Meta) held it
    // asks the program to open the link, which decides what its address may do.
    editor.addEventListener('click', function (event) {
        if (!event.ctrlKey && !event.metaKey) return;
        var target = event.target instanceof Element ? event.target : event.target.parentElement;
        var anchor = target ? target.closest('a[href]') : null;
        if (!anchor || !inside_editor(anchor)) return;
        event.preventDefault();
        post('cmsg', { composer_link_clicked: anchor.href });
    }, true);
    // Modifiers are not counted (the program counts none either); this
    // list holds every key the toolkit may call a modifier, and more, so
    // that the page never counts a key the program did not.
    var modifier_keys = ['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS',
                         'CapsLock', 'NumLock', 'ScrollLock', 'Fn', 'FnLock', 'Symbol',
                         'SymbolLock'];
    page.on_window('keydown', function (event) {
        if (modifier_keys.indexOf(event.key) < 0) ++keys_taken;
        typed_at = performance.now();
    }, true);
    // The program holds the keys typed after a press of the pointer until
    // the page has had that press.
    page.on_window('mousedown', function () {
        post('cmsg', { composer_pointer_down: 1 });
    }, true);
    // The page's scroll bar shows while the user scrolls or moves the
    // pointer over the body, and for a second after. The engine sends the
    // page moves of a pointer that stayed still (the page changed under
    // it); only a move to another place counts.
    var root = page.root();
    var scrollbar_timer = 0;
    var pointer_at = null;
    function show_scrollbar() {
        root.classList.add('vko_scrolling');
        window.clearTimeout(scrollbar_timer);
        scrollbar_timer = window.setTimeout(function () {
            root.classList.remove('vko_scrolling');
        }, 1000);
    }
    page.on_window('scroll', show_scrollbar, true);
    page.on_document('mousemove', function (event) {
        var at = event.screenX + ',' + event.screenY;
        var moved = pointer_at !== null && at !== pointer_at;
        pointer_at = at;
        if (moved) show_scrollbar();
    }, true);
    start_filling();
    changes.observe(editor, { childList: true, subtree: true, characterData: true, attributes: true });
    editor.addEventListener('input', function () { edited = true; }, true);
    editor.addEventListener('input', size_typed_words);
    editor.addEventListener('input', report_change);
    page.on_document('selectionchange', report_selection);
    // Asked once the page has loaded: a page whose editor did not start
    // never defines it.
    window.vko_started = function () {
        return true;
    };
    post('cmsg', { composer_doc_ready: 1 });
})();
