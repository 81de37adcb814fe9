/*
 * vorn_poll_host: entries of the areas not built yet (sysctl tree,
 * character device, proc views). Inert bodies with the neutral results, so the
 * module links and loads; each area replaces its entries here. The sysctl
 * stand-in offers only the global "addradio" entry.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/sysctl.h>
#include <linux/fs.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* ---- sysctl: only the global "addradio" entry ----------------------------------------- */

static char addradio_buf[128];

static int addradio_handler(struct ctl_table *ctl, int write, void __user *buffer,
			    size_t *lenp, loff_t *ppos)
{
	char name[32];
	int ptp = 0, mode = 0, option = 0;
	int rc = proc_dostring(ctl, write, buffer, lenp, ppos);

	if (rc || !write)
		return rc;
	if (sscanf(addradio_buf, "%31s %d %d %d", name, &ptp, &mode, &option) >= 1)
		vorn_poll_host_radio_add(name, ptp, mode, option);
	return 0;
}

static struct ctl_table vph_global_entries[] = {
	{
		.ctl_name = CTL_UNNUMBERED,
		.procname = "addradio",
		.data = addradio_buf,
		.maxlen = sizeof(addradio_buf),
		.mode = 0644,
		.proc_handler = addradio_handler,
	},
	{ 0 }
};

static struct ctl_table vph_global_dir[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "vph", .mode = 0555,
	  .child = vph_global_entries },
	{ 0 }
};

static struct ctl_table vph_global_dev[] = {
	{ .ctl_name = CTL_DEV, .procname = "dev", .mode = 0555, .child = vph_global_dir },
	{ 0 }
};

static struct ctl_table_header *vph_global_header;

int vorn_poll_host_init_proc_sysctl(void)
{
	vph_global_header = register_sysctl_table(vph_global_dev);
	return vph_global_header ? 0 : -ENOMEM;
}

void vorn_poll_host_uninit_proc_sysctl(void)
{
	if (vph_global_header)
		unregister_sysctl_table(vph_global_header);
	vph_global_header = NULL;
}

const struct ctl_table vorn_poll_host_radio_template[VPH_RADIO_ENTRIES + 1];

/* ---- character device and proc views ---------------------------------------------------- */

int vorn_poll_host_init_char_dev(void)
{
	return 0;
}

void vorn_poll_host_uninit_char_dev(void)
{
}

const struct file_operations vorn_poll_host_char_fops;
const struct file_operations vorn_poll_host_proc_fops;

int vorn_poll_host_info_text(struct radio *radio, char *page, int count)
{
	(void)radio; (void)page; (void)count;
	return 0;
}

int vorn_poll_host_noack_info_text(struct radio *radio, char *page, int count)
{
	(void)radio; (void)page; (void)count;
	return 0;
}
