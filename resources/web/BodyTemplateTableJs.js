// The thread page's own script. It runs as a user script in the web view's
// isolated world (page script markup is off in pages that hold mail), reports
// the user's gestures to the program through the "msg" handler and offers the
// page functions the program calls. Identifiers in both directions are page
// forms: a zguid with every "-" turned into "_".
(function () {
  "use strict";

  function post(message) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.msg) handlers.msg.postMessage(message);
  }

  // Lines for the program's log: "log" takes {log: text} or {err: text}.
  function vko_log(log) {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.log)
      window.webkit.messageHandlers.log.postMessage({log:log});
  }

  function vko_err(log) {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.log)
      window.webkit.messageHandlers.log.postMessage({err:log});
  }

  window.addEventListener("error", function (event) {
    vko_err(String(event.message) + " " + String(event.lineno));
  });

  function one(key, value) {
    var message = {};
    message[key] = value;
    post(message);
  }

  // Function calls carry their parameter as Base64 of UTF-8 JSON. The
  // engine's own Base64 decoder, where it has one, spares a byte loop over a
  // chunk of injected messages.
  var utf8 = new TextDecoder("utf-8");
  function octetsOf(base64) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(base64);
    var bytes = atob(base64);
    var octets = new Uint8Array(bytes.length);
    for (var i = 0; i < bytes.length; i++) octets[i] = bytes.charCodeAt(i);
    return octets;
  }

  function decode(parameter) {
    if (typeof parameter !== "string") return parameter;
    return JSON.parse(utf8.decode(octetsOf(parameter)));
  }

  // Each mail body is a document of its own, shown in a frame of this class
  // that runs no script. The page itself holds only our own markup. The page
  // sizes each frame to its document and reads its text; nothing of the
  // mail's document is ever called.
  var MAIL_FRAME = "iframe.message-body";
  // The engine lays nothing out lower than this (the range of its layout
  // unit). The thread's frames share what lies above it, less room for the
  // page around them (headers, entries, notices): a mail too tall for its
  // share is cut there, and the page says so below the cut.
  var LAYOUT_LIMIT = 33554000;
  var PAGE_ROOM = 1000000;
  // A frame grows at once and shrinks only once its mail has kept a smaller
  // height this long; a mail that grows back right after its frame shrank
  // changes by itself (an animation), and its frame keeps its tallest
  // height from then on, so the thread under it stays still.
  var SHRINK_AFTER_MS = 500;
  var REGROWN_WITHIN_MS = 2000;
  // A mail whose rules answer its frame's height (a ladder of rules for
  // taller views) is followed this many steps up; one that still wants
  // more is cut there, and says so.
  var LADDER_STEPS = 32;

  function message(id) {
    var node = document.getElementById(id);
    return node && node.classList.contains("message") ? node : null;
  }

  function messageOf(node) {
    return node && node.closest ? node.closest("article.message") : null;
  }

  function framesOf(block) {
    return Array.prototype.slice.call(block.querySelectorAll(MAIL_FRAME));
  }

  // The mail's document once the frame has loaded it.
  function mailDocument(frame) {
    var doc = frame.contentDocument;
    return doc && doc.body && doc.URL !== "about:blank" ? doc : null;
  }

  // The height the frame needs to show what its body holds at its present
  // height, with the frame's own scroll bar when the mail is wider than the
  // frame.
  function needed(frame, doc) {
    var bar = Math.max(0, frame.clientHeight - doc.documentElement.clientHeight);
    var content = Math.max(doc.body.scrollHeight,
                           Math.ceil(doc.body.getBoundingClientRect().height));
    return content + bar;
  }

  function shownFrames() {
    return Array.prototype.filter.call(document.querySelectorAll(MAIL_FRAME), function (frame) {
      return frame.kovaWant !== undefined && frame.getClientRects().length > 0;
    });
  }

  // The tallest a shown frame may be now. Every mail gets the height it
  // wants while the thread's mails all fit; otherwise those wanting more
  // than an even share of what the shorter ones leave get that share. A
  // mail is so cut only for its own length, wherever it stands and however
  // many long mails stand above it.
  function share() {
    var wants = shownFrames().map(function (frame) { return frame.kovaWant; });
    wants.sort(function (a, b) { return a - b; });
    var left = LAYOUT_LIMIT - PAGE_ROOM;
    for (var i = 0; i < wants.length; i++) {
      var even = Math.floor(left / (wants.length - i));
      if (wants[i] > even) return even;
      left -= wants[i];
    }
    return Infinity;
  }

  // The page's own line under a frame whose mail is cut: what is missing,
  // and the whole mail saved as a text file.
  function markCut(frame, cut) {
    var next = frame.nextElementSibling;
    var notice = next && next.classList.contains("message-cut") ? next : null;
    if (!cut) {
      if (notice) notice.remove();
      return;
    }
    if (notice) return;
    notice = document.createElement("div");
    notice.className = "message-cut";
    notice.appendChild(document.createTextNode(
        "This message is too long to be shown whole: the rest of it, after this point, " +
        "is not shown. "));
    var save = document.createElement("a");
    save.href = "#";
    save.setAttribute("data-action", "vko_save_message");
    save.textContent = "Save the whole message as a text file";
    notice.appendChild(save);
    frame.after(notice);
  }

  function bodySize(doc) {
    var box = doc.body.getBoundingClientRect();
    return box.width + "x" + box.height;
  }

  // The frame takes the height, then follows a mail that grows with its
  // frame step by step, never past the bound; the mail is cut where it
  // still wants more. A mail that wants less at the taller height keeps it,
  // so nothing it showed is cut off.
  function place(frame, doc, height, bound) {
    frame.style.height = height + "px";
    var want = needed(frame, doc);
    for (var step = 0; want > height && height < bound && step < LADDER_STEPS; step++) {
      height = Math.min(want, bound);
      frame.style.height = height + "px";
      want = needed(frame, doc);
    }
    frame.kovaHeight = height;
    frame.kovaWant = Math.max(want, height);
    frame.kovaCut = want > height;
    frame.kovaBody = bodySize(doc);
    markCut(frame, frame.kovaCut);
  }

  // Each shown frame keeps to the share the thread's mails leave it now: a
  // mail opened, closed or grown above or below it moves that share. A cut
  // mail grows to what it may now show, one past its share shrinks to it.
  var shared = Infinity;
  function reshare() {
    var bound = share();
    if (bound === shared) return;
    shared = bound;
    shownFrames().forEach(function (frame) {
      var doc = mailDocument(frame);
      if (!doc || frame.kovaHeight === undefined) return;
      var height = Math.min(frame.kovaWant, bound);
      if (frame.kovaHeight > bound || (frame.kovaCut && height > frame.kovaHeight))
        place(frame, doc, height, bound);
    });
  }

  // The frame takes the height of what its body holds. The mail's lengths
  // relative to the viewport are fixed when it is cleaned, but a rule may
  // still answer the frame's height (a media query): the frame follows it
  // up and keeps the tallest height, so nothing is cut off, and never
  // follows it down. The body's size it leaves is its own doing, not the
  // mail's: the body's resize answers only a change of the mail (an image,
  // the quote shown). A mail still being read stays as first drawn, at
  // least as tall as the pane, until the whole of it can be measured.
  function fit(frame) {
    var doc = mailDocument(frame);
    if (!doc || doc.readyState === "loading" || !frame.getClientRects().length) return;
    frame.kovaWant = needed(frame, doc);
    var bound = share();
    var height = Math.min(frame.kovaWant, bound);
    clearTimeout(frame.kovaShrink);
    if (frame.kovaHeight === undefined || height > frame.kovaHeight) {
      if (Date.now() - (frame.kovaShrunk || -Infinity) < REGROWN_WITHIN_MS) frame.kovaStill = true;
      place(frame, doc, height, bound);
    } else if (frame.kovaHeight > bound) {
      // Others took the room: no waiting to see whether the mail changes.
      place(frame, doc, height, bound);
    } else {
      if (height < frame.kovaHeight && !frame.kovaStill) {
        frame.kovaShrink = setTimeout(function () {
          frame.kovaShrunk = Date.now();
          frame.kovaWant = needed(frame, doc);
          var now = share();
          place(frame, doc, Math.min(frame.kovaWant, now), now);
          reshare();
        }, SHRINK_AFTER_MS);
      }
      frame.kovaBody = bodySize(doc);
    }
    reshare();
  }

  // What the page calls on a mail's document it takes from this world
  // before any mail is shown, so no name the mail defines stands in for it.
  var allOf = Document.prototype.querySelectorAll;

  // The pictures whose files arrived while the page was shown, by the page
  // form of their attachment: {message: the block's id, address: the file
  // beside the page}. A frame that loads later (a collapsed message opened,
  // a frame reloaded) shows them as well.
  var arrived = new Map();

  function showArrived(frame) {
    var doc = mailDocument(frame);
    var block = messageOf(frame);
    if (!doc || !block) return;
    arrived.forEach(function (picture, id) {
      if (picture.message !== block.id) return;
      // Each place the mail shows the picture carries its id.
      allOf.call(doc, "[id=\"ATTACH_" + CSS.escape(id) + "\"]").forEach(function (inline) {
        // An image shows it as its source, a table or cell as its background.
        var attribute = inline.tagName === "IMG" ? "src" : "background";
        if (inline.getAttribute(attribute) !== picture.address)
          inline.setAttribute(attribute, picture.address);
      });
    });
  }

  // The picture in its entry among the attachments, in the page itself.
  function showArrivedEntry(picture, id) {
    var entry = document.getElementById("ATTACHMENT_" + id);
    var thumb = entry && entry.querySelector(".attachment-thumb");
    if (thumb && thumb.getAttribute("src") !== picture.address) thumb.src = picture.address;
  }

  var frameOfBody = new WeakMap();
  var resized = new ResizeObserver(function (entries) {
    entries.forEach(function (entry) {
      var frame = frameOfBody.get(entry.target);
      if (frame && frame.kovaBody !== bodySize(entry.target.ownerDocument)) fit(frame);
    });
  });

  // A frame whose document is new, or changed by the user's command, is
  // measured as if it had never been.
  function refit(frame) {
    clearTimeout(frame.kovaShrink);
    frame.kovaHeight = undefined;
    frame.kovaStill = false;
    frame.kovaShrunk = undefined;
    fit(frame);
  }

  // The engine now and then gives up on a picture served from this
  // computer while the frame that shows it loads, though the file is whole;
  // asked again under another address it loads. Each such picture is asked
  // once more; pictures from elsewhere are left as they came.
  var askedAgain = new WeakSet();
  function askAgain(picture) {
    if (picture.tagName !== "IMG" || askedAgain.has(picture)) return;
    var address = picture.src;
    if (!address || !address.startsWith(location.protocol)) return;
    askedAgain.add(picture);
    picture.src = address + (address.indexOf("?") < 0 ? "?" : "&") + "again";
  }

  function watchPictures(doc) {
    if (doc.kovaPictures) return;
    doc.kovaPictures = true;
    doc.addEventListener("error", function (event) { askAgain(event.target); }, true);
    Array.prototype.forEach.call(doc.images, function (picture) {
      if (picture.complete && picture.naturalWidth === 0 && picture.getAttribute("src"))
        askAgain(picture);
    });
  }

  function watch(frame) {
    var doc = mailDocument(frame);
    if (!doc) return;
    watchPictures(doc);
    frameOfBody.set(doc.body, frame);
    resized.observe(doc.body);
    showArrived(frame);
    refit(frame);
  }

  // A frame that loaded (again) is measured afresh.
  function bind(frame) {
    frame.addEventListener("load", function () { watch(frame); });
    watch(frame);
  }

  window.addEventListener("resize", function () {
    document.querySelectorAll(MAIL_FRAME).forEach(refit);
  });

  // A message opened or closed takes or gives back the room of its frame.
  new MutationObserver(reshare).observe(document.body, {
    attributes: true, attributeFilter: ["data-visible"], subtree: true});

  // `stay`: the page must not move under the pointer.
  function select(block, stay) {
    var blocks = document.querySelectorAll("article.message");
    for (var i = 0; i < blocks.length; i++) blocks[i].setAttribute("data-selected", "false");
    if (!block) return;
    block.setAttribute("data-selected", "true");
    if (!stay) block.scrollIntoView({block: "nearest"});
  }

  // The program learns which message is selected only from the page, for
  // whatever selected it: a click, or its own next and previous.
  function choose(block, stay) {
    select(block, stay);
    one("vko_select_message", block.id);
  }

  window.vko_select_message = function (id) {
    var block = message(id);
    if (block) choose(block);
  };

  // The user pressed the pointer at this point of the page. A press in a
  // mail's text selects its message, as one on the block around it does;
  // the mail's document runs no script and so cannot tell, and the page
  // learns of the press from the program instead. The page stays where it
  // is: the press may start a drag over the mail's words.
  window.vko_pressed = function (parameter) {
    var value = decode(parameter) || {};
    if (typeof value.x !== "number" || typeof value.y !== "number") return;
    var hit = document.elementFromPoint(value.x, value.y);
    var block = hit && hit.matches(MAIL_FRAME) ? messageOf(hit) : null;
    if (block) choose(block, true);
  };

  // The quoted parts of the mail were marked when its document was written;
  // the mail's document only gets a class of ours on its root, which its
  // own rules cannot name.
  window.vko_show_quote = function (id) {
    var block = message(id);
    if (!block) return;
    framesOf(block).forEach(function (frame) {
      var doc = mailDocument(frame);
      var root = doc && doc.body.querySelector(":scope > .message-body-root");
      if (!root) return;
      root.classList.toggle("quote-hidden");
      refit(frame);
    });
  };

  // A block that may be collapsed opens and closes; the last one, always
  // open, shows or hides the details of its header.
  window.vko_toggle_header = function (id, canToggle) {
    var block = message(id);
    if (!block) return;
    if (canToggle) {
      var visible = block.getAttribute("data-visible") === "true";
      block.setAttribute("data-visible", visible ? "false" : "true");
      return;
    }
    var open = block.getAttribute("data-header-open") === "true";
    block.setAttribute("data-header-open", open ? "false" : "true");
  };

  window.vko_hide_thread_expander = function () {
    var expander = document.getElementById("expand-thread");
    if (expander) expander.setAttribute("data-show", "0");
  };

  // A chunk of hidden messages arrives as collapsed blocks. It is parsed in a
  // template, whose content is inert: no image or frame of it starts loading
  // there. Its images and mail frames are then made lazy, so a collapsed
  // block fetches and decodes nothing until the user opens it, and the
  // blocks go in with one insertion.
  window.vko_inject_expand_thread = function (parameter) {
    var value = decode(parameter) || {};
    var place = document.getElementById("expanded-messages");
    if (!place || typeof value.html !== "string") return false;
    var chunk = document.createElement("template");
    chunk.innerHTML = value.html;
    var images = chunk.content.querySelectorAll("img");
    for (var i = 0; i < images.length; i++) {
      images[i].loading = "lazy";
      images[i].decoding = "async";
    }
    var frames = chunk.content.querySelectorAll(MAIL_FRAME);
    for (var f = 0; f < frames.length; f++) {
      frames[f].loading = "lazy";
      bind(frames[f]);
    }
    var blocks = chunk.content.querySelectorAll("article.message");
    place.appendChild(chunk.content);
    // Blocks made before their pictures arrived show them as well.
    arrived.forEach(showArrivedEntry);
    window.vko_hide_thread_expander();
    // The new blocks ask for their sender's picture, as those of the page did.
    for (var k = 0; k < blocks.length; k++) one("vko_load_icon", blocks[k].id);
    return true;
  };

  window.vko_set_icon = function (parameter) {
    var value = decode(parameter) || {};
    var block = message(value.message_zguid);
    var icon = block && block.querySelector(".sender-icon");
    if (icon && typeof value.icon_path === "string") icon.src = value.icon_path;
  };

  window.vko_updated_thread = function (parameter) {
    var value = decode(parameter) || {};
    Object.keys(value).forEach(function (id) {
      var block = message(id);
      if (!block) return;
      var star = block.querySelector("img.star");
      if (!star) return;
      var starred = value[id] && value[id].starred === 1;
      star.src = starred ? "../Assets/icons8-star-selected.svg" : "../Assets/icons8-star.svg";
      star.style.opacity = starred ? "1" : "0.2";
    });
  };

  window.vko_updated_label_thread = function (parameter) {
    var value = decode(parameter) || {};
    var labels = document.getElementById("thread-labels");
    if (labels && typeof value.labels === "string") labels.innerHTML = value.labels;
  };

  // The file of an attachment arrived beside the page: show it where the
  // spinner stood, inline in its message's body and in its entry. The body's
  // document lies beside the page, so the address is the same in both.
  window.vko_set_attachment = function (parameter) {
    var value = decode(parameter) || {};
    if (typeof value.attach_guid !== "string" || typeof value.name !== "string") return;
    var address = value.attach_guid.replace(/_/g, "-") + "/" + encodeURIComponent(value.name);
    var picture = {message: value.message_guid, address: address};
    arrived.set(value.attach_guid, picture);
    var block = message(value.message_guid);
    if (block) framesOf(block).forEach(showArrived);
    showArrivedEntry(picture, value.attach_guid);
  };

  // True when the page was already at its end: the program then moves on
  // to the next thread. Otherwise the page goes down by most of a screen.
  window.vko_spacebar = function () {
    var root = document.scrollingElement || document.documentElement;
    if (window.scrollY + window.innerHeight >= root.scrollHeight - 1) return true;
    window.scrollBy(0, window.innerHeight * 0.9);
    return false;
  };

  // The text of the message's body, as its document shows it.
  window.vko_message_content = function (id) {
    var block = message(id);
    if (!block) return "";
    return framesOf(block).map(function (frame) {
      var doc = mailDocument(frame);
      return doc ? doc.body.innerText : "";
    }).join("\n");
  };

  // Copy takes what is drawn selected, in page order: the page's own
  // selection, each mail inside it whole (the engine alone copies a frame
  // in a selection as nothing), and the selection a mail holds of its own
  // outside it. The mail's documents are only read: their markup is written
  // out as text, with nothing that runs or points into the page, and never
  // enters this page.
  function rangeOf(selection) {
    return selection && selection.rangeCount && !selection.isCollapsed
      ? selection.getRangeAt(0) : null;
  }

  // An element without a box of its own ("display: contents") still shows
  // what it holds.
  function drawn(element) {
    var shown = typeof element.checkVisibility === "function"
      ? element.checkVisibility({visibilityProperty: true})
      : element.getClientRects().length > 0;
    if (shown) return true;
    var style = element.ownerDocument.defaultView.getComputedStyle(element);
    return style.display === "contents" && style.visibility !== "hidden";
  }

  var KEPT_TAGS = /^(a|b|blockquote|br|caption|code|dd|del|div|dl|dt|em|font|h[1-6]|hr|i|img|ins|li|ol|p|pre|s|small|span|strike|strong|sub|sup|table|tbody|td|tfoot|th|thead|tr|tt|u|ul|wbr)$/;
  var KEPT_ATTRIBUTES = ["href", "src", "alt", "colspan", "rowspan", "style"];
  // A <wbr> keeps the places a long run of text may break where the markup
  // is read again: without them, reading the copied markup costs the engine
  // as much as laying out that run once did.
  var EMPTY_TAGS = /^(br|hr|img|wbr)$/;
  // Only addresses that mean the same outside the page; files beside it and
  // our own schemes do not.
  var OUTSIDE = /^(https?:|mailto:|data:image\/)/i;

  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  // The markup of what the range holds and is drawn; frames are items of
  // their own.
  function markupOf(range) {
    var out = "";
    function attributes(element) {
      var text = "";
      KEPT_ATTRIBUTES.forEach(function (name) {
        var value = element.getAttribute(name);
        if (value === null) return;
        if ((name === "href" || name === "src") && !OUTSIDE.test(value.trim())) return;
        text += " " + name + "=\"" + escapeHtml(value) + "\"";
      });
      return text;
    }
    // The child of `node` that holds the range's start (or end), or the
    // node's first (or last) child when the boundary lies outside it. The
    // children between the two lie wholly in the range: asking the range of
    // each, which counts its place among its siblings, made a copy of a mail
    // of tens of thousands of runs of text take minutes.
    function edgeChild(node, start) {
      var container = start ? range.startContainer : range.endContainer;
      var offset = start ? range.startOffset : range.endOffset;
      if (container === node)
        return start ? node.childNodes[offset] || null : offset ? node.childNodes[offset - 1] : null;
      for (var c = container; c; c = c.parentNode)
        if (c.parentNode === node) return c;
      return start ? node.firstChild : node.lastChild;
    }
    function walk(node, inside) {
      if (node.nodeType === Node.TEXT_NODE) {
        var end = !inside && node === range.endContainer ? range.endOffset : node.data.length;
        var start = !inside && node === range.startContainer ? range.startOffset : 0;
        out += escapeHtml(node.data.slice(start, end));
        return;
      }
      if (node.nodeType !== Node.ELEMENT_NODE) return;
      var tag = node.localName;
      if (tag === "iframe" || !drawn(node)) return;
      var kept = KEPT_TAGS.test(tag);
      if (kept) {
        var attrs = attributes(node);
        if (tag === "img" && attrs.indexOf(" src=") < 0) return;
        out += "<" + tag + attrs + ">";
        if (EMPTY_TAGS.test(tag)) return;
      }
      var first = inside ? node.firstChild : edgeChild(node, true);
      var last = inside ? node.lastChild : edgeChild(node, false);
      for (var child = first; child && last; child = child.nextSibling) {
        walk(child, inside || (child !== first && child !== last));
        if (child === last) break;
      }
      if (kept) out += "</" + tag + ">";
    }
    if (!range.collapsed) walk(range.commonAncestorContainer, false);
    return out;
  }

  // The text of a part of the page as the engine gives a selection's: what
  // is drawn, a line for each block. The selection is the user's again at
  // once, before anything is drawn.
  function pageText(range, selection) {
    selection.removeAllRanges();
    selection.addRange(range);
    return selection.toString();
  }

  function wholeRange(doc) {
    var range = doc.createRange();
    range.selectNodeContents(doc.body);
    return range;
  }

  function composedCopy() {
    var selection = window.getSelection();
    var page = rangeOf(selection);
    var saved = page && [selection.anchorNode, selection.anchorOffset,
                         selection.focusNode, selection.focusOffset];
    var parts = [];
    var from = page ? [page.startContainer, page.startOffset] : null;
    function pagePart(endNode, endOffset) {
      var part = document.createRange();
      part.setStart(from[0], from[1]);
      part.setEnd(endNode, endOffset);
      if (!part.collapsed) parts.push({text: pageText(part, selection), html: markupOf(part)});
    }
    function mailPart(range, whole) {
      var doc = range.startContainer.ownerDocument;
      var text = whole ? doc.body.innerText : doc.defaultView.getSelection().toString();
      parts.push({text: text, html: "<div>" + markupOf(range) + "</div>"});
    }
    document.querySelectorAll(MAIL_FRAME).forEach(function (frame) {
      var doc = mailDocument(frame);
      if (!doc || !frame.getClientRects().length) return;
      if (page && from && page.intersectsNode(frame)) {
        var parent = frame.parentNode;
        var index = Array.prototype.indexOf.call(parent.childNodes, frame);
        pagePart(parent, index);
        mailPart(wholeRange(doc), true);
        from = [parent, index + 1];
        return;
      }
      var own = rangeOf(doc.defaultView.getSelection());
      if (!own) return;
      // A mail past the end of the page's selection comes after its last part.
      if (page && from && page.comparePoint(frame, 0) > 0) {
        pagePart(page.endContainer, page.endOffset);
        from = null;
      }
      mailPart(own, false);
    });
    if (page && from) pagePart(page.endContainer, page.endOffset);
    if (saved) selection.setBaseAndExtent(saved[0], saved[1], saved[2], saved[3]);
    var text = "", html = "";
    parts.forEach(function (part) {
      if (!part.text.trim()) return;
      if (text && !/\n$/.test(text)) text += "\n";
      text += part.text;
      html += part.html;
    });
    return text ? {text: text, html: html} : null;
  }

  // The page asks for Copy to be enabled when a mail holds the only
  // selection, and answers it itself.
  document.addEventListener("beforecopy", function (event) {
    if (rangeOf(window.getSelection())) return;
    var frames = document.querySelectorAll(MAIL_FRAME);
    for (var i = 0; i < frames.length; i++) {
      var doc = mailDocument(frames[i]);
      if (doc && rangeOf(doc.defaultView.getSelection())) {
        event.preventDefault();
        return;
      }
    }
  });
  document.addEventListener("copy", function (event) {
    var copied = composedCopy();
    if (!copied || !event.clipboardData) return;
    event.clipboardData.setData("text/plain", copied.text);
    event.clipboardData.setData("text/html", copied.html);
    event.preventDefault();
  });

  // A link of the page (an attachment's entry) is never followed by the view
  // itself: the program opens it, so no navigation starts here. A mail's
  // links are the view's to hand over: its frame may not navigate.
  function followLink(event, link) {
    event.preventDefault();
    if (link.getAttribute("href")) one("vko_open_link", link.href);
  }

  function linkOf(node) {
    return node.closest("a[href], area[href]");
  }

  document.addEventListener("click", function (event) {
    var target = event.target;
    if (!target.closest) return;
    var block = messageOf(target);
    var action = target.closest("[data-action]");
    if (action) {
      one(action.getAttribute("data-action"), block ? block.id : "1");
      event.preventDefault();
      return;
    }
    var link = linkOf(target);
    if (link) {
      followLink(event, link);
      return;
    }
    // The summary line of a collapsed block is one control: a click anywhere
    // on it, the sender's name included, opens the block.
    if (block && block.getAttribute("data-can-toggle") === "1" &&
        target.closest(".message-summary")) {
      block.setAttribute("data-visible", "true");
      choose(block);
      return;
    }
    var chip = target.closest(".label-chip");
    if (chip) {
      one("vko_label_select", chip.getAttribute("data-folder") || "");
      return;
    }
    var address = target.closest(".address");
    if (address && address.getAttribute("data-address")) {
      one("vko_address_menu", address.getAttribute("data-address"));
      return;
    }
    if (target.closest("#expand-thread")) {
      one("vko_expand_thread", 1);
      return;
    }
    if (!block) return;
    // A click on the header of an open block closes it again, when the
    // block may be collapsed.
    if (block.getAttribute("data-can-toggle") === "1" && target.closest(".message-header"))
      block.setAttribute("data-visible", "false");
    choose(block);
  });

  // The middle button opens a link as the left one does.
  document.addEventListener("auxclick", function (event) {
    var target = event.target;
    if (event.button !== 1 || !target.closest) return;
    var link = linkOf(target);
    if (link) followLink(event, link);
  });

  document.querySelectorAll(MAIL_FRAME).forEach(bind);
  var blocks = document.querySelectorAll("article.message");
  for (var i = 0; i < blocks.length; i++) one("vko_load_icon", blocks[i].id);
  // The message shown selected is the one the program's commands act on.
  var shown = document.querySelector('article.message[data-selected="true"]');
  if (shown) one("vko_select_message", shown.id);
  vko_log("page ready, " + blocks.length + " messages");
  post({mac_doc_ready: 1});
})();
