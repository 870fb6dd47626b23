/* corvelle-dialog: the consent dialog, the PIN prompt and the PIN-pad notice
 * of the Linux host, over GTK 3.
 *
 * The host writes what to show on standard input, as records, and closes it;
 * the outcome (and a PIN) comes back on standard output. Nothing is taken
 * from the arguments or the environment but what GTK itself reads, so no
 * value of a page can turn into an option.
 *
 * A record is a tag, a space, the value's length in bytes, a line feed and
 * the value's bytes:
 *   mode      consent, pin or pinpad
 *   title     the window's title
 *   intro     the first line, the host's own words
 *   fact      a label of the host's ("Certificado"); the next record is
 *   value     its value, shown as the host's
 *   pagelabel the caption of the page's area ("Nomes dados pelo site:")
 *   page      one value the page gave, shown in that area
 *   more      a line after the page's values ("... e mais 3 documentos")
 *   warning   a warning of the host's, shown after the facts
 *   question  the last line above the buttons
 * The answers are "sign", "cancel", or "pin LENGTH" and the PIN's bytes. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtk/gtk.h>

/* Far more than any request of the host's takes; what is past it is an
 * error, not a cut. */
#define MAX_REQUEST (1024 * 1024)
/* Combining marks kept on one base character; the rest are shown as
 * escapes, so that a stack cannot draw over the lines around it. */
#define MAX_MARKS 2
/* How long "Assinar" stays inactive after the window got the focus. */
#define ARM_DELAY_MS 1000
/* The window's width, and what it leaves free of the monitor's work area. */
#define WINDOW_WIDTH 620
#define SCREEN_MARGIN 48

enum mode { MODE_CONSENT, MODE_PIN, MODE_PINPAD };

struct request {
  enum mode mode;
  GPtrArray *records; /* tag, value, tag, value, ... */
};

/* GTK keeps what it allocated until the process ends; a sanitized build
 * would take that for leaks and fail the dialog's exit. */
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "detect_leaks=0"; }

static struct {
  GtkWidget *window;
  GtkWidget *cancel;
  GtkWidget *accept;
  GtkWidget *entry;
  guint arm_timer;
  gboolean armed;
  gboolean answered;
} ui;

static void fail(const char *what) {
  fprintf(stderr, "corvelle-dialog: %s\n", what);
  exit(2);
}

static char *read_input(gsize *length) {
  char *buffer = g_malloc(MAX_REQUEST + 1);
  gsize used = 0;
  for (;;) {
    if (used > MAX_REQUEST) fail("request too long");
    ssize_t n = read(STDIN_FILENO, buffer + used, MAX_REQUEST + 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read the request");
    if (n == 0) break;
    used += (gsize)n;
  }
  *length = used;
  return buffer;
}

/* Splits the input into tag/value pairs; any malformed record is fatal. */
static struct request parse_request(const char *input, gsize length) {
  struct request r = {.mode = MODE_CONSENT, .records = g_ptr_array_new()};
  gboolean have_mode = FALSE;
  gsize at = 0;
  while (at < length) {
    const char *line_end = memchr(input + at, '\n', length - at);
    if (line_end == NULL) fail("record without a line end");
    const char *space = memchr(input + at, ' ', (gsize)(line_end - input) - at);
    if (space == NULL) fail("record without a length");
    char *end = NULL;
    errno = 0;
    const unsigned long long n = strtoull(space + 1, &end, 10);
    if (errno != 0 || end != line_end || space + 1 == line_end) fail("bad record length");
    const gsize start = (gsize)(line_end - input) + 1;
    if (n > length - start) fail("record longer than the request");
    char *tag = g_strndup(input + at, (gsize)(space - input) - at);
    char *value = g_strndup(input + start, (gsize)n);
    at = start + (gsize)n;
    if (strcmp(tag, "mode") == 0) {
      have_mode = TRUE;
      if (strcmp(value, "consent") == 0) {
        r.mode = MODE_CONSENT;
      } else if (strcmp(value, "pin") == 0) {
        r.mode = MODE_PIN;
      } else if (strcmp(value, "pinpad") == 0) {
        r.mode = MODE_PINPAD;
      } else {
        fail("unknown mode");
      }
      g_free(tag);
      g_free(value);
      continue;
    }
    g_ptr_array_add(r.records, tag);
    g_ptr_array_add(r.records, value);
  }
  if (!have_mode) fail("request without a mode");
  return r;
}

/* The text as shown: valid UTF-8, every combining mark past MAX_MARKS on a
 * base character written as an escape (\u0369). */
static char *bounded_marks(const char *text) {
  char *valid = g_utf8_make_valid(text, -1);
  GString *out = g_string_new(NULL);
  int marks = 0;
  for (const char *p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_ismark(c)) {
      if (++marks > MAX_MARKS) {
        g_string_append_printf(out, c <= 0xFFFF ? "\\u%04X" : "\\U%08X", c);
        continue;
      }
    } else {
      marks = 0;
    }
    g_string_append_unichar(out, c);
  }
  g_free(valid);
  return g_string_free(out, FALSE);
}

/* One line of the window: never wrapped, cut with an ellipsis at its drawn
 * width, laid out left to right. */
static GtkWidget *line_label(const char *text) {
  GtkWidget *label = gtk_label_new(text);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_direction(label, GTK_TEXT_DIR_LTR);
  gtk_widget_set_hexpand(label, TRUE);
  return label;
}

/* A value of the page's: a left-to-right mark fixes the line's direction,
 * and the value sits in an isolate of its own (FSI ... PDI), so whatever
 * its first letter is, it cannot flip the line or move the marker. */
static GtkWidget *page_label(const char *value) {
  char *bounded = bounded_marks(value);
  char *text = g_strdup_printf("\u2022 \u200E\u2068%s\u2069", bounded);
  GtkWidget *label = line_label(text);
  g_free(text);
  g_free(bounded);
  return label;
}

/* A fact of the host's: its label in bold, then its value, isolated too. */
static GtkWidget *fact_label(const char *name, const char *value) {
  char *bounded = bounded_marks(value);
  char *escaped = g_markup_escape_text(bounded, -1);
  char *name_escaped = g_markup_escape_text(name, -1);
  char *markup = g_strdup_printf("\u200E<b>%s:</b> \u2068%s\u2069", name_escaped, escaped);
  GtkWidget *label = line_label(NULL);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  g_free(name_escaped);
  g_free(escaped);
  g_free(bounded);
  return label;
}

static void answer(const char *outcome) {
  if (ui.answered) return;
  ui.answered = TRUE;
  fputs(outcome, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  gtk_main_quit();
}

static void on_cancel(void) { answer("cancel"); }

static gboolean on_delete(void) {
  answer("cancel");
  return TRUE;
}

static void on_accept(void) {
  if (ui.entry != NULL) {
    const char *pin = gtk_entry_get_text(GTK_ENTRY(ui.entry));
    const size_t n = strlen(pin);
    if (n == 0 || ui.answered) return;
    ui.answered = TRUE;
    printf("pin %zu\n", n);
    fwrite(pin, 1, n, stdout);
    fflush(stdout);
    gtk_entry_set_text(GTK_ENTRY(ui.entry), "");
    gtk_main_quit();
    return;
  }
  if (ui.armed) answer("sign");
}

/* Return, Enter and Escape cancel the consent dialog wherever the focus is,
 * unless "Assinar" is armed and holds the focus; in the PIN prompt Escape
 * cancels and Return confirms a PIN that is not empty. */
static gboolean on_key(GtkWidget *widget, GdkEventKey *event) {
  (void)widget;
  switch (event->keyval) {
    case GDK_KEY_Escape:
      answer("cancel");
      return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      if (ui.entry != NULL) {
        on_accept();
      } else if (!(ui.armed && gtk_widget_has_focus(ui.accept))) {
        answer("cancel");
      } else {
        answer("sign");
      }
      return TRUE;
    default:
      return FALSE;
  }
}

static gboolean arm(gpointer unused) {
  (void)unused;
  ui.arm_timer = 0;
  ui.armed = TRUE;
  gtk_widget_set_sensitive(ui.accept, TRUE);
  return G_SOURCE_REMOVE;
}

/* "Assinar" turns active only after the window has been shown and held the
 * focus for ARM_DELAY_MS, and goes inactive again whenever the focus leaves:
 * keys and clicks meant for the page cannot land on it. */
static void on_active_changed(void) {
  if (ui.arm_timer != 0) {
    g_source_remove(ui.arm_timer);
    ui.arm_timer = 0;
  }
  ui.armed = FALSE;
  gtk_widget_set_sensitive(ui.accept, FALSE);
  if (gtk_window_is_active(GTK_WINDOW(ui.window))) {
    gtk_widget_grab_focus(ui.cancel);
    ui.arm_timer = g_timeout_add(ARM_DELAY_MS, arm, NULL);
  }
}

static void on_pin_changed(void) {
  gtk_widget_set_sensitive(ui.accept, gtk_entry_get_text_length(GTK_ENTRY(ui.entry)) > 0);
}

static int window_width(void) {
  int width = WINDOW_WIDTH;
  GdkDisplay *display = gdk_display_get_default();
  GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
  if (monitor == NULL) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != NULL) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width - SCREEN_MARGIN < width) width = area.width - SCREEN_MARGIN;
  }
  return width < 240 ? 240 : width;
}

static const char *record_value(const struct request *r, guint i) {
  return i + 1 < r->records->len ? g_ptr_array_index(r->records, i + 1) : "";
}

static void build(const struct request *r) {
  const char *title = "";
  for (guint i = 0; i < r->records->len; i += 2) {
    if (strcmp(g_ptr_array_index(r->records, i), "title") == 0) title = record_value(r, i);
  }
  ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ui.window), title);
  gtk_window_set_position(GTK_WINDOW(ui.window), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(ui.window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(ui.window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_icon_name(GTK_WINDOW(ui.window), "dialog-password");
  const int width = window_width();
  gtk_widget_set_size_request(ui.window, width, -1);
  gtk_window_set_default_size(GTK_WINDOW(ui.window), width, -1);
  g_signal_connect(ui.window, "delete-event", G_CALLBACK(on_delete), NULL);
  g_signal_connect(ui.window, "key-press-event", G_CALLBACK(on_key), NULL);

  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  gtk_container_add(GTK_CONTAINER(ui.window), box);

  GtkWidget *page_box = NULL;
  const char *question = NULL;
  for (guint i = 0; i < r->records->len; i += 2) {
    const char *tag = g_ptr_array_index(r->records, i);
    const char *value = record_value(r, i);
    if (strcmp(tag, "intro") == 0) {
      GtkWidget *intro = line_label(value);
      gtk_widget_set_margin_bottom(intro, 6);
      gtk_box_pack_start(GTK_BOX(box), intro, FALSE, FALSE, 0);
    } else if (strcmp(tag, "fact") == 0) {
      const char *next = i + 2 < r->records->len ? g_ptr_array_index(r->records, i + 2) : "";
      const char *fact_value = strcmp(next, "value") == 0 ? record_value(r, i + 2) : "";
      if (strcmp(next, "value") == 0) i += 2;
      gtk_box_pack_start(GTK_BOX(box), fact_label(value, fact_value), FALSE, FALSE, 0);
    } else if (strcmp(tag, "warning") == 0) {
      GtkWidget *warning = fact_label("Atencao", value);
      gtk_widget_set_margin_top(warning, 6);
      gtk_box_pack_start(GTK_BOX(box), warning, FALSE, FALSE, 0);
    } else if (strcmp(tag, "pagelabel") == 0) {
      GtkWidget *frame = gtk_frame_new(value);
      gtk_widget_set_margin_top(frame, 8);
      page_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
      gtk_container_set_border_width(GTK_CONTAINER(page_box), 8);
      gtk_container_add(GTK_CONTAINER(frame), page_box);
      gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
    } else if (strcmp(tag, "page") == 0 && page_box != NULL) {
      gtk_box_pack_start(GTK_BOX(page_box), page_label(value), FALSE, FALSE, 0);
    } else if (strcmp(tag, "more") == 0 && page_box != NULL) {
      gtk_box_pack_start(GTK_BOX(page_box), line_label(value), FALSE, FALSE, 0);
    } else if (strcmp(tag, "question") == 0) {
      question = value;
    }
  }
  if (question != NULL) {
    GtkWidget *q = line_label(question);
    gtk_widget_set_margin_top(q, 8);
    gtk_box_pack_start(GTK_BOX(box), q, FALSE, FALSE, 0);
  }

  if (r->mode == MODE_PIN) {
    ui.entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(ui.entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(ui.entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_widget_set_margin_top(ui.entry, 8);
    gtk_box_pack_start(GTK_BOX(box), ui.entry, FALSE, FALSE, 0);
    g_signal_connect(ui.entry, "changed", G_CALLBACK(on_pin_changed), NULL);
  }
  if (r->mode == MODE_PINPAD) return; /* no button: the reader ends it */

  GtkWidget *buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  gtk_widget_set_margin_top(buttons, 12);
  gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  ui.cancel = gtk_button_new_with_label("Cancelar");
  ui.accept = gtk_button_new_with_label(r->mode == MODE_PIN ? "Confirmar" : "Assinar");
  gtk_container_add(GTK_CONTAINER(buttons), ui.cancel);
  gtk_container_add(GTK_CONTAINER(buttons), ui.accept);
  g_signal_connect(ui.cancel, "clicked", G_CALLBACK(on_cancel), NULL);
  g_signal_connect(ui.accept, "clicked", G_CALLBACK(on_accept), NULL);
  gtk_widget_set_sensitive(ui.accept, FALSE);
  if (r->mode == MODE_CONSENT) {
    g_signal_connect(ui.window, "notify::is-active", G_CALLBACK(on_active_changed), NULL);
  }
}

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  gsize length = 0;
  char *input = read_input(&length);
  struct request r = parse_request(input, length);
  g_free(input);
  if (!gtk_init_check(NULL, NULL)) fail("cannot open display");
  build(&r);
  gtk_widget_show_all(ui.window);
  if (ui.entry != NULL) {
    gtk_widget_grab_focus(ui.entry);
  } else if (ui.cancel != NULL) {
    gtk_widget_grab_focus(ui.cancel);
  }
  gtk_main();
  return ui.answered ? 0 : 2;
}
