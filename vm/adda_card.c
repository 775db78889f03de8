// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * The AD/DA card as a PCI device for QEMU: vendor 0x6666, device 0x0200.
 *
 * BAR0 is a 4 KiB memory window that the card never uses; BAR2 (or BAR3, 4
 * or 5, property "io-bar") holds 16 I/O ports, with the card's one 16-bit
 * control and data register at offset 0. Interrupt pin A.
 *
 * The register, as the card works:
 *   - a write with bit 7 set and the channel number in the low bits closes
 *     the sample-and-hold on that channel; the input must be held for 1 ms;
 *   - the write that drops bit 7 (same channel) opens it again: the sample is
 *     taken;
 *   - a write that raises bit 12, then the write that drops it, is the pulse
 *     that converts the held sample;
 *   - a read returns the 12-bit conversion in bits 0 to 11; bits 12 to 15
 *     carry status bits that are never all clear.
 *
 * The sensor on the input ("sensor" property):
 *   humidity  a humidity sensor at "humidity" %RH: 2.15 V at 0 %RH and 9 mV
 *             more for every %RH; 512 counts per volt;
 *   noise     the same sensor with seeded noise ("seed") of up to +-16 counts;
 *   file      the samples (0 to 4095, one a line) of "samples", in turn,
 *             starting again after the last.
 *
 * A protocol checker watches every access and, with "log" set, writes one
 * line for each to that file, stamped with the guest's virtual clock in
 * nanoseconds:
 *   <ns> write 0x0081
 *   <ns> read 0xa2b4 pass 3 sample 692
 *   <ns> violation <kind>: <what happened>
 * Kinds: hold (bit 7 dropped less than 1 ms after it was raised), order (a
 * word that does not follow the one before), read (a read with no conversion
 * since the last read), access (another size or offset than a 16-bit access
 * at offset 0), memory (any access to BAR0). The log ends with a count line,
 * "<ns> summary passes N violations M", written at every completed pass and
 * at every violation, so the last such line is always the running total.
 */

#include "qemu/osdep.h"
#include <math.h>
#include "qemu/units.h"
#include "qemu/timer.h"
#include "qemu/module.h"
#include "qapi/error.h"
#include "hw/pci/pci.h"
#include "hw/qdev-properties.h"
#include "qom/object.h"

#define TYPE_ADDA_CARD "adda-card"
typedef struct AddaCardState AddaCardState;
DECLARE_INSTANCE_CHECKER(AddaCardState, ADDA_CARD, TYPE_ADDA_CARD)

#define ADDA_VENDOR_ID 0x6666
#define ADDA_DEVICE_ID 0x0200
#define ADDA_IO_PORTS 16
#define ADDA_MEM_SIZE (4 * KiB)

#define REG_HOLD 0x0080    /* bit 7: sample-and-hold closed */
#define REG_CONVERT 0x1000 /* bit 12: conversion pulse */
#define REG_CHANNEL 0x007f /* the channel number's bits */
#define HOLD_NS (1000 * 1000)

/* Where the card is in its cycle: which word it takes next. */
enum AddaPhase {
    PHASE_IDLE,      /* waiting for bit 7 with a channel */
    PHASE_HOLDING,   /* bit 7 high: waiting for it to drop */
    PHASE_HELD,      /* sample taken: waiting for bit 12 */
    PHASE_CONVERTING,/* bit 12 high: waiting for it to drop */
    PHASE_READY,     /* conversion done: waiting for the read */
};

struct AddaCardState {
    PCIDevice pdev;
    MemoryRegion mmio;
    MemoryRegion io;

    /* properties */
    uint8_t io_bar;
    char *sensor;
    char *humidity;
    uint64_t seed;
    char *samples_path;
    char *log_path;

    /* sensor */
    int mode; /* 0 humidity, 1 noise, 2 file */
    int humidity_sample;
    uint64_t rng;
    uint16_t *samples;
    size_t nsamples;
    size_t next_sample;

    /* register */
    enum AddaPhase phase;
    uint16_t channel;
    int64_t hold_start;
    uint16_t held;      /* the sample taken when bit 7 dropped */
    uint16_t data;      /* the register's read value */
    uint64_t passes;
    uint64_t violations;
    FILE *log;
};

static int64_t adda_now(void)
{
    return qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
}

static void G_GNUC_PRINTF(2, 3) adda_log(AddaCardState *s, const char *fmt, ...)
{
    va_list ap;

    if (!s->log) {
        return;
    }
    fprintf(s->log, "%" PRId64 " ", adda_now());
    va_start(ap, fmt);
    vfprintf(s->log, fmt, ap);
    va_end(ap);
    fputc('\n', s->log);
    fflush(s->log);
}

static void adda_summary(AddaCardState *s)
{
    adda_log(s, "summary passes %" PRIu64 " violations %" PRIu64, s->passes,
             s->violations);
}

static void G_GNUC_PRINTF(3, 4) adda_violation(AddaCardState *s, const char *kind,
                                                const char *fmt, ...)
{
    char what[200];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    s->violations++;
    adda_log(s, "violation %s: %s", kind, what);
    adda_summary(s);
}

/* The sensor's next sample, 0 to 4095. */
static uint16_t adda_sense(AddaCardState *s)
{
    int v;

    switch (s->mode) {
    case 1:
        /* xorshift64 */
        s->rng ^= s->rng << 13;
        s->rng ^= s->rng >> 7;
        s->rng ^= s->rng << 17;
        v = s->humidity_sample + (int)(s->rng % 33) - 16;
        return v < 0 ? 0 : v > 4095 ? 4095 : v;
    case 2:
        v = s->samples[s->next_sample];
        s->next_sample = (s->next_sample + 1) % s->nsamples;
        return v;
    default:
        return s->humidity_sample;
    }
}

static const char *adda_expected(enum AddaPhase phase)
{
    switch (phase) {
    case PHASE_IDLE:
        return "bit 7 with a channel";
    case PHASE_HOLDING:
        return "bit 7 dropped";
    case PHASE_HELD:
        return "bit 12 raised";
    case PHASE_CONVERTING:
        return "bit 12 dropped";
    default:
        return "a read";
    }
}

static void adda_register_write(AddaCardState *s, uint16_t word)
{
    uint16_t ch = word & REG_CHANNEL;
    bool clean = (word & ~(REG_HOLD | REG_CHANNEL | REG_CONVERT)) == 0;
    bool next;

    adda_log(s, "write 0x%04x", word);
    switch (s->phase) {
    case PHASE_HOLDING:
        next = clean && word == s->channel;
        break;
    case PHASE_HELD:
        next = clean && word == (s->channel | REG_CONVERT);
        break;
    case PHASE_CONVERTING:
        next = clean && word == s->channel;
        break;
    default:
        next = clean && word == (ch | REG_HOLD);
        break;
    }
    if (!next) {
        adda_violation(s, "order", "wrote 0x%04x while waiting for %s", word,
                       adda_expected(s->phase));
        /* A fresh bit 7 with a channel starts the cycle again. */
        if (clean && word == (ch | REG_HOLD)) {
            s->phase = PHASE_IDLE;
        } else {
            s->phase = PHASE_IDLE;
            return;
        }
    }
    switch (s->phase) {
    case PHASE_IDLE:
    case PHASE_READY:
        s->channel = ch;
        s->hold_start = adda_now();
        s->phase = PHASE_HOLDING;
        break;
    case PHASE_HOLDING: {
        int64_t held_ns = adda_now() - s->hold_start;
        if (held_ns < HOLD_NS) {
            adda_violation(s, "hold", "bit 7 held %" PRId64 " ns, under 1 ms",
                           held_ns);
        }
        s->held = adda_sense(s);
        s->phase = PHASE_HELD;
        break;
    }
    case PHASE_HELD:
        s->phase = PHASE_CONVERTING;
        break;
    case PHASE_CONVERTING:
        /* Status bits in 12 to 15, never all clear, changing each pass. */
        s->data = s->held | (uint16_t)(((s->passes % 15) + 1) << 12);
        s->phase = PHASE_READY;
        break;
    }
}

static uint16_t adda_register_read(AddaCardState *s)
{
    if (s->phase != PHASE_READY) {
        adda_log(s, "read 0x%04x", s->data);
        adda_violation(s, "read", "read while waiting for %s",
                       adda_expected(s->phase));
        return s->data;
    }
    s->passes++;
    adda_log(s, "read 0x%04x pass %" PRIu64 " sample %u", s->data, s->passes,
             s->data & 0x0fff);
    adda_summary(s);
    s->phase = PHASE_IDLE;
    return s->data;
}

static uint64_t adda_io_read(void *opaque, hwaddr addr, unsigned size)
{
    AddaCardState *s = opaque;

    if (addr != 0 || size != 2) {
        adda_violation(s, "access", "%u-byte read at offset %u", size,
                       (unsigned)addr);
        return ~0ULL;
    }
    return adda_register_read(s);
}

static void adda_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AddaCardState *s = opaque;

    if (addr != 0 || size != 2) {
        adda_violation(s, "access", "%u-byte write of 0x%" PRIx64 " at offset %u",
                       size, val, (unsigned)addr);
        return;
    }
    adda_register_write(s, val);
}

static const MemoryRegionOps adda_io_ops = {
    .read = adda_io_read,
    .write = adda_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    /* Every size reaches the handlers as it is, so that the checker sees it. */
    .valid = { .min_access_size = 1, .max_access_size = 4 },
    .impl = { .min_access_size = 1, .max_access_size = 4 },
};

static uint64_t adda_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    adda_violation(opaque, "memory", "%u-byte read at 0x%03x of BAR0", size,
                   (unsigned)addr);
    return ~0ULL;
}

static void adda_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    adda_violation(opaque, "memory", "%u-byte write at 0x%03x of BAR0", size,
                   (unsigned)addr);
}

static const MemoryRegionOps adda_mem_ops = {
    .read = adda_mem_read,
    .write = adda_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 8 },
    .impl = { .min_access_size = 1, .max_access_size = 8 },
};

static bool adda_load_samples(AddaCardState *s, Error **errp)
{
    g_autofree char *text = NULL;
    g_auto(GStrv) lines = NULL;
    GError *err = NULL;
    size_t n = 0;

    if (!g_file_get_contents(s->samples_path, &text, NULL, &err)) {
        error_setg(errp, "adda-card: samples: %s", err->message);
        g_error_free(err);
        return false;
    }
    lines = g_strsplit(text, "\n", -1);
    s->samples = g_new0(uint16_t, g_strv_length(lines) + 1);
    for (size_t i = 0; lines[i]; i++) {
        char *end;
        guint64 v;
        g_strstrip(lines[i]);
        if (lines[i][0] == '\0') {
            continue;
        }
        v = g_ascii_strtoull(lines[i], &end, 10);
        if (*end != '\0' || v > 4095 || !g_ascii_isdigit(lines[i][0])) {
            error_setg(errp, "adda-card: samples line %zu: not a sample 0 to 4095",
                       i + 1);
            return false;
        }
        s->samples[n++] = v;
    }
    if (n == 0) {
        error_setg(errp, "adda-card: samples: no sample in %s", s->samples_path);
        return false;
    }
    s->nsamples = n;
    return true;
}

static bool adda_setup_sensor(AddaCardState *s, Error **errp)
{
    const char *sensor = s->sensor ? s->sensor : "humidity";
    double rh = 50.0;
    long counts;

    if (s->humidity) {
        char *end;
        rh = g_ascii_strtod(s->humidity, &end);
        if (*end != '\0' || end == s->humidity || rh < -238.0 || rh > 649.0) {
            error_setg(errp, "adda-card: humidity must be a number of %%RH");
            return false;
        }
    }
    counts = lround((2.15 + 0.009 * rh) * 512.0);
    s->humidity_sample = counts < 0 ? 0 : counts > 4095 ? 4095 : counts;
    s->rng = s->seed ? s->seed : 1;

    if (strcmp(sensor, "humidity") == 0) {
        s->mode = 0;
    } else if (strcmp(sensor, "noise") == 0) {
        s->mode = 1;
    } else if (strcmp(sensor, "file") == 0) {
        s->mode = 2;
        if (!s->samples_path) {
            error_setg(errp, "adda-card: sensor=file needs samples=FILE");
            return false;
        }
        return adda_load_samples(s, errp);
    } else {
        error_setg(errp, "adda-card: sensor must be humidity, noise or file");
        return false;
    }
    return true;
}

static void adda_realize(PCIDevice *pdev, Error **errp)
{
    AddaCardState *s = ADDA_CARD(pdev);

    if (s->io_bar < 2 || s->io_bar > 5) {
        error_setg(errp, "adda-card: io-bar must be 2, 3, 4 or 5");
        return;
    }
    if (!adda_setup_sensor(s, errp)) {
        return;
    }
    if (s->log_path) {
        s->log = fopen(s->log_path, "w");
        if (!s->log) {
            error_setg_errno(errp, errno, "adda-card: log %s", s->log_path);
            return;
        }
    }

    pci_config_set_interrupt_pin(pdev->config, 1);
    memory_region_init_io(&s->mmio, OBJECT(s), &adda_mem_ops, s, "adda-card-mem",
                          ADDA_MEM_SIZE);
    pci_register_bar(pdev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    memory_region_init_io(&s->io, OBJECT(s), &adda_io_ops, s, "adda-card-io",
                          ADDA_IO_PORTS);
    pci_register_bar(pdev, s->io_bar, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    s->phase = PHASE_IDLE;
    adda_log(s, "card io-bar %u sensor %s", s->io_bar,
             s->sensor ? s->sensor : "humidity");
}

static void adda_exit(PCIDevice *pdev)
{
    AddaCardState *s = ADDA_CARD(pdev);

    if (s->log) {
        fclose(s->log);
        s->log = NULL;
    }
    g_free(s->samples);
    s->samples = NULL;
}

static Property adda_properties[] = {
    DEFINE_PROP_UINT8("io-bar", AddaCardState, io_bar, 2),
    DEFINE_PROP_STRING("sensor", AddaCardState, sensor),
    DEFINE_PROP_STRING("humidity", AddaCardState, humidity),
    DEFINE_PROP_UINT64("seed", AddaCardState, seed, 1),
    DEFINE_PROP_STRING("samples", AddaCardState, samples_path),
    DEFINE_PROP_STRING("log", AddaCardState, log_path),
    DEFINE_PROP_END_OF_LIST(),
};

static void adda_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = adda_realize;
    k->exit = adda_exit;
    k->vendor_id = ADDA_VENDOR_ID;
    k->device_id = ADDA_DEVICE_ID;
    k->revision = 0x01;
    k->class_id = 0x1180; /* signal processing controller */
    device_class_set_props(dc, adda_properties);
    dc->desc = "AD/DA card with a 12-bit converter";
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo adda_card_info = {
    .name = TYPE_ADDA_CARD,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(AddaCardState),
    .class_init = adda_class_init,
    .interfaces = (InterfaceInfo[]) {
        { INTERFACE_CONVENTIONAL_PCI_DEVICE },
        { },
    },
};

static void adda_register_types(void)
{
    type_register_static(&adda_card_info);
}

type_init(adda_register_types)
